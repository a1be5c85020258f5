/*
 * Walks an editor tree depth first into one growing string and cuts a document's top-level nodes
 * into one run per format section. append and append_children call each other down to the text
 * leaves, while section_texts takes its runs from section_nodes and flattens each one. The runs
 * point into the document's own node array, so the document must outlive them unchanged. One
 * mismatch with the format yields nothing at all, never a partial split.
 */
#include "domain/notes/note_text.hpp"

namespace talvorin::domain::notes {

using notes::summary::NodeKind;

namespace {

void append_children(const EditorNode& node, std::string& out, TextMode mode) {
  for (const EditorNode& child : node.children()) append(child, out, mode);
}

// The title must be one unmarked text node equal byte for byte, so a bold title, or one split over
// two text nodes, does not count.
bool is_section_heading(const EditorNode& node, const std::string& title) {
  if (node.level != 3 || !node.content || node.content->size() != 1) return false;
  const EditorNode& text = node.content->front();
  return text.kind == NodeKind::Text && (!text.marks || text.marks->empty()) && text.text == title;
}

}  // namespace

void append(const EditorNode& node, std::string& out, TextMode mode) {
  switch (node.kind) {
    case NodeKind::Text:
      out += node.text;
      return;
    case NodeKind::HardBreak:
      out.push_back('\n');
      return;
    case NodeKind::Paragraph:
    case NodeKind::Heading:
      append_children(node, out, mode);
      // Only paragraphs and headings add breaks; a checked task item holding the paragraph "Call"
      // gives "[x] Call" and takes its line end from that paragraph.
      out.append(mode == TextMode::Searchable ? "\n\n" : "\n");
      return;
    case NodeKind::TaskItem:
      if (mode == TextMode::Searchable) out.append(node.checked ? "[x] " : "[ ] ");
      append_children(node, out, mode);
      return;
    default:
      append_children(node, out, mode);
      return;
  }
}

std::string searchable_document(const EditorNode& node) {
  std::string out;
  append(node, out, TextMode::Searchable);
  return out;
}

std::optional<std::vector<std::span<const EditorNode>>> section_nodes(const notes::NoteFormat& format,
                                                                      const EditorNode& document) {
  if (document.kind != NodeKind::Doc || document.children().empty()) return std::nullopt;
  const auto& nodes = document.children();
  std::vector<std::size_t> starts;
  starts.reserve(format.sections.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (nodes[i].kind != NodeKind::Heading) continue;
    // Must come before the title lookup, which it keeps in range. A top-level heading of any level
    // counts, so one extra heading refuses the document.
    if (starts.size() >= format.sections.size()) return std::nullopt;
    if (!is_section_heading(nodes[i], format.sections[starts.size()].title)) return std::nullopt;
    starts.push_back(i);
  }
  // Content before the first heading refuses the document; the empty test guards front() when the
  // format has no sections.
  if (starts.size() != format.sections.size() || starts.empty() || starts.front() != 0) return std::nullopt;
  std::vector<std::span<const EditorNode>> runs;
  runs.reserve(starts.size());
  for (std::size_t s = 0; s < starts.size(); ++s) {
    const std::size_t begin = starts[s] + 1;
    // With five nodes and headings at 0 and 3, the runs are nodes 1 to 2 and node 4; two adjacent
    // headings give an empty run.
    const std::size_t end = s + 1 < starts.size() ? starts[s + 1] : nodes.size();
    runs.emplace_back(nodes.data() + begin, end - begin);
  }
  return runs;
}

std::optional<SectionTexts> section_texts(const notes::NoteFormat& format, const EditorNode& document, TextMode mode) {
  const auto runs = section_nodes(format, document);
  if (!runs) return std::nullopt;
  SectionTexts texts;
  texts.reserve(runs->size());
  for (std::size_t s = 0; s < runs->size(); ++s) {
    std::string text;
    for (const EditorNode& node : (*runs)[s]) append(node, text, mode);
    texts.emplace_back(format.sections[s].key, std::move(text));
  }
  return texts;
}

std::optional<SectionTexts> searchable_sections(const notes::NoteFormat& format, const EditorNode& document) {
  return section_texts(format, document, TextMode::Searchable);
}

}  // namespace talvorin::domain::notes
