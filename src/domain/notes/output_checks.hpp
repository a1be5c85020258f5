// The checks of a model's draft text that its grammar cannot express: statement caps counted
// again, citation labels that the prompt offered, bounded statement texts without repeated
// sentences within a section, and prose statements that end as sentences. Run on every
// streamed preview and on the finished text. Pure; any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

#include "domain/notes/model_json.hpp"
#include "domain/notes/summary_value.hpp"

namespace talvorin::domain::notes::summary::generation {

inline constexpr std::size_t kOutputByteLimit = 65536;

// `partial`: the output is still being written and ends inside a string. Citations are checked
// only when a source count is given.
std::optional<SummaryOutputError> check_progress_value(const ModelValue& value, bool partial,
                                                       const notes::NoteFormat& format, bool recap,
                                                       std::optional<std::size_t> source_count);

std::expected<ValidatedSummary, SummaryOutputError> validate_output(std::string_view output,
                                                                    const notes::SourceLabels& labels,
                                                                    const notes::NoteFormat& format);

StreamedDocument stream_progress_with_sources(std::string_view output, const notes::NoteFormat& format, bool recap,
                                              std::size_t source_count);

}  // namespace talvorin::domain::notes::summary::generation
