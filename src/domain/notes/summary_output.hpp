// The reasons a language model's answer is refused as a draft, the one rule for text held in
// notes and model output (`safe_text`), and the fixed node shapes of a drafted note. Pure.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "domain/notes/editor_node.hpp"
#include "platform/log/log.hpp"

namespace talvorin::domain::notes::summary {

enum class SummaryOutputError { Incomplete, Syntax, Schema, Bounds, Empty, Repetition, Fragment };

// The variant name ("Incomplete", ...), for the diagnostic line.
std::string_view as_str(SummaryOutputError reason);
platform::log::Token log_name(SummaryOutputError reason);
// The sentence the clinician sees; `token_limit` when the generation stopped at its limit.
std::string_view message(SummaryOutputError reason, bool token_limit = false);

// At most `limit` scalar values and no control character but tab and line feed.
bool safe_text(std::string_view text, std::size_t limit);

// A level-3 heading holding the title as one unmarked text node.
EditorNode heading(std::string title);
// One unmarked text node, or no content for an empty text.
EditorNode paragraph(std::string text);
// One list item per text, each holding `paragraph(text)`.
std::vector<EditorNode> bullets(const std::vector<std::string>& texts);

}  // namespace talvorin::domain::notes::summary
