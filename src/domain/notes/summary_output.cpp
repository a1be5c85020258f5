#include "domain/notes/summary_output.hpp"

#include "domain/unicode_text.hpp"

namespace talvorin::domain::notes::summary {

platform::log::Token log_name(SummaryOutputError reason) {
  switch (reason) {
    case SummaryOutputError::Incomplete:
      return "Incomplete";
    case SummaryOutputError::Syntax:
      return "Syntax";
    case SummaryOutputError::Schema:
      return "Schema";
    case SummaryOutputError::Bounds:
      return "Bounds";
    case SummaryOutputError::Empty:
      return "Empty";
    case SummaryOutputError::Repetition:
      return "Repetition";
    case SummaryOutputError::Fragment:
      return "Fragment";
  }
  return "Schema";
}

std::string_view as_str(SummaryOutputError reason) { return log_name(reason).view(); }

std::string_view message(SummaryOutputError reason, bool token_limit) {
  switch (reason) {
    case SummaryOutputError::Incomplete:
      return token_limit ? "The draft reached its length limit before finishing. Try again."
                         : "The draft ended before all sections were complete. Try again.";
    case SummaryOutputError::Syntax:
    case SummaryOutputError::Schema:
      return "The draft returned an unexpected format. Try again.";
    case SummaryOutputError::Bounds:
      return "The draft exceeded its section limits. Try again.";
    case SummaryOutputError::Empty:
      return "No usable draft was returned. Try again.";
    case SummaryOutputError::Repetition:
      return "Drafting stopped because the text began repeating. Try again.";
    case SummaryOutputError::Fragment:
      return "The draft stopped mid-sentence. Try again.";
  }
  return "The draft returned an unexpected format. Try again.";
}

bool safe_text(std::string_view text, std::size_t limit) {
  // A scalar value takes at least one byte, so a short text cannot be over the limit.
  std::size_t count = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    char32_t c = byte;
    if (byte < 0x80) {
      ++i;
    } else {
      c = domain::decode_at(text, i);
    }
    if (++count > limit) return false;
    if (domain::is_control(c) && c != U'\t' && c != U'\n') return false;
  }
  return true;
}

EditorNode heading(std::string title) {
  std::vector<EditorNode> content;
  content.push_back(EditorNode::text_node(std::move(title)));
  return EditorNode::heading(3, std::move(content));
}

EditorNode paragraph(std::string text) {
  if (text.empty()) return EditorNode::paragraph();
  std::vector<EditorNode> content;
  content.push_back(EditorNode::text_node(std::move(text)));
  return EditorNode::paragraph(std::move(content));
}

std::vector<EditorNode> bullets(const std::vector<std::string>& texts) {
  std::vector<EditorNode> items;
  items.reserve(texts.size());
  for (const std::string& text : texts) {
    std::vector<EditorNode> item;
    item.push_back(paragraph(text));
    items.push_back(EditorNode::container(NodeKind::ListItem, std::move(item)));
  }
  return items;
}

}  // namespace talvorin::domain::notes::summary
