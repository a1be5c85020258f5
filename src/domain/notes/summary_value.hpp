// A model's answer turned into a note: `validate_summary_value` accepts a finished answer as a
// draft with cited statements (or as "nothing relevant"), and `stream_document_value` builds
// the live preview of an answer still being written. Both read an order-keeping JSON value and
// refuse with one `SummaryOutputError`. Pure; any thread.
#pragma once

#include <optional>
#include <string>
#include <variant>

#include "domain/notes/editor_node.hpp"
#include "domain/notes/model_json.hpp"
#include "domain/notes/note_evidence.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/notes/summary_output.hpp"

namespace talvorin::domain::notes::summary {

struct ValidatedSummary {
  std::string generated_json;
  notes::NoteFormat format;
  std::optional<EditorNode> document;  // none: nothing relevant to draft from
  notes::EvidenceCounts counts;
};

std::expected<ValidatedSummary, SummaryOutputError> validate_summary_value(std::string_view output,
                                                                           const ModelValue& value,
                                                                           const notes::SourceLabels& labels,
                                                                           const notes::NoteFormat& format);

// Nothing to show yet, a preview document, or a failure.
using StreamedDocument = std::variant<std::monostate, EditorNode, SummaryOutputError>;
StreamedDocument stream_document_value(const ModelValue& value, const notes::NoteFormat& format);

}  // namespace talvorin::domain::notes::summary
