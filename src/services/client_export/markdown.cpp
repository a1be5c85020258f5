/*
 * Turns a note document into Markdown text. The header lines come first, then a recursive walk of
 * the rich-text tree, where block-level and inline rendering call each other and append to one
 * output string. Lists and quotes first render their content into a buffer of their own, because
 * every line of it needs a prefix or indent. Blocks end with a blank line, which is trimmed again
 * inside list items and quotes. Text reaches the output through escaping, so the markup characters
 * left bare are the ones written here.
 */
#include "services/client_export/markdown.hpp"

#include <cstdint>
#include <vector>

#include "domain/unicode_text.hpp"

namespace talvorin::services::client_export::markdown {
namespace {

using domain::notes::summary::EditorNode;
using domain::notes::summary::MarkKind;
using domain::notes::summary::NodeKind;

constexpr std::string_view kDot = " \u00B7 ";

// Declared early because inline_nodes and block call each other.
void block(const EditorNode& node, std::string& out);

bool has_mark(const EditorNode& node, MarkKind kind) {
  if (!node.marks) return false;
  for (const auto& mark : *node.marks)
    if (mark.kind == kind) return true;
  return false;
}

// Marks close in the reverse of the order they open, italic inside bold, so the pairs nest: a bold
// italic word comes out as **_word_**.
void inline_nodes(const std::vector<EditorNode>& nodes, std::string& out) {
  for (const EditorNode& node : nodes) {
    if (node.kind == NodeKind::Text) {
      const bool bold = has_mark(node, MarkKind::Bold);
      const bool italic = has_mark(node, MarkKind::Italic);
      if (bold) out += "**";
      if (italic) out += "_";
      out += escape(node.text);
      if (italic) out += "_";
      if (bold) out += "**";
    } else if (node.kind == NodeKind::HardBreak) {
      // Two spaces before the newline make a Markdown hard break; a bare newline would be read as
      // a space.
      out += "  \n";
    } else {
      block(node, out);
    }
  }
}

// Without trailing White_Space.
std::string_view trim_end(std::string_view text) {
  // decode_at moves i past the character it reads, so end is the byte after the last character
  // that is not white space. For "a b  " it goes 1, 1, 3, 3, 3 and "a b" is returned; text of
  // white space alone gives an empty view.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = domain::decode_at(text, i);
    if (!domain::is_white_space(c)) end = i;
  }
  return text.substr(0, end);
}

// Lines end at "\n" (a "\r" before it dropped); there is no empty last line.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const auto at = text.find('\n');
    std::string_view line = text.substr(0, at);
    if (at != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (at == std::string_view::npos) break;
    text.remove_prefix(at + 1);
  }
  return lines;
}

// The returned views point into the caller's buffer, which must stay alive and unchanged while
// they are used.
std::vector<std::string_view> inner_lines(const EditorNode& node, std::string& buffer) {
  for (const EditorNode& child : node.children()) block(child, buffer);
  return lines_of(trim_end(buffer));
}

// Lines after the first are indented by the marker's width so that they stay part of the item:
// under "10. " they get four spaces. An item without content still gets its marker line. A child
// that is not an item is written as a plain block, without the marker.
void list_item(const EditorNode& node, std::string_view marker, std::string& out) {
  if (node.kind != NodeKind::ListItem && node.kind != NodeKind::TaskItem) {
    block(node, out);
    return;
  }
  std::string buffer;
  const auto lines = inner_lines(node, buffer);
  out += marker;
  if (!lines.empty()) out += lines.front();
  out += '\n';
  const std::string indent(domain::char_count(marker), ' ');
  for (std::size_t i = 1; i < lines.size(); ++i) {
    out += indent;
    out += lines[i];
    out += '\n';
  }
}

void block(const EditorNode& node, std::string& out) {
  switch (node.kind) {
    case NodeKind::Doc:
    case NodeKind::ListItem:
    case NodeKind::TaskItem:
      for (const EditorNode& child : node.children()) block(child, out);
      return;
    case NodeKind::Paragraph:
      inline_nodes(node.children(), out);
      out += "\n\n";
      return;
    case NodeKind::Heading:
      out.append(node.level, '#');
      out += ' ';
      inline_nodes(node.children(), out);
      out += "\n\n";
      return;
    case NodeKind::BulletList:
      for (const EditorNode& child : node.children()) list_item(child, "- ", out);
      out += '\n';
      return;
    case NodeKind::OrderedList: {
      std::int64_t number = node.ordered ? node.ordered->start : 1;
      for (const EditorNode& child : node.children()) list_item(child, std::to_string(number++) + ". ", out);
      out += '\n';
      return;
    }
    case NodeKind::TaskList:
      for (const EditorNode& child : node.children()) {
        const bool checked = child.kind == NodeKind::TaskItem && child.checked;
        list_item(child, checked ? "- [x] " : "- [ ] ", out);
      }
      out += '\n';
      return;
    case NodeKind::Blockquote: {
      std::string buffer;
      // The buffer is declared outside the loop because the lines are views into it. Paragraphs
      // "a" and "b" become "> a", "> " and "> b", so the empty line keeps both in one quote.
      for (std::string_view line : inner_lines(node, buffer)) {
        out += "> ";
        out += line;
        out += '\n';
      }
      out += '\n';
      return;
    }
    case NodeKind::Text:
    case NodeKind::HardBreak:
      // This cannot recurse without end: inline_nodes handles both of these kinds itself and calls
      // block only for others.
      inline_nodes({node}, out);
      return;
  }
}

}  // namespace

// Works byte by byte. The characters it looks for are all ASCII, so multi-byte UTF-8 sequences
// pass through unchanged. Because "&" is replaced too, an entity typed by the user shows as typed
// instead of being decoded.
std::string escape(std::string_view text) {
  static constexpr std::string_view kEscaped = "!#*+-.[\\]_`{|}~";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    if (c == '&') {
      out += "&amp;";
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      out += "&gt;";
    } else {
      if (kEscaped.find(c) != std::string_view::npos) out += '\\';
      out += c;
    }
  }
  return out;
}

std::string render(const domain::notes::NoteDocument& document) {
  const auto& h = document.header;
  std::string out;
  out += "# " + escape(h.format_name) + "\n\n";
  out += escape(h.clinician.name);
  out += kDot;
  out += escape(h.clinician.role) + "\n\n";
  out += escape(h.person_label) + ": " + escape(h.person_name) + "\n\n";
  out += "Reference: " + escape(h.reference) + "\n\n";
  out += escape(h.session_date);
  out += kDot;
  out += escape(domain::session::as_str(h.session_type)) + "\n\n";
  if (h.finalised) {
    out += "Finalised v" + std::to_string(h.finalised->version);
    out += kDot;
    out += escape(h.finalised->date) + "\n\n";
  }
  block(document.document, out);
  return out;
}

}  // namespace talvorin::services::client_export::markdown
