/*
 * Accepts or refuses a whole note tree: root kind and compact JSON size first, then a walk from
 * parent to child that counts nodes, bounds depth and applies one rule per node kind. A rule looks
 * only at the node's own fields and the kinds of its direct children, so it is the walk that
 * carries the checks through the tree.
 */
#include "domain/notes/document_checks.hpp"

#include "domain/notes/summary_output.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::domain::notes::summary {

namespace {

constexpr std::size_t kMarkLimit = 4;
constexpr std::size_t kSourceLimit = 2;
constexpr std::size_t kReviewTermBytes = 128;

// Doc, list items and task items fall to the default, so a document cannot nest and an item cannot
// stand outside its list.
bool is_block(NodeKind kind) {
  switch (kind) {
    case NodeKind::Paragraph:
    case NodeKind::Heading:
    case NodeKind::BulletList:
    case NodeKind::OrderedList:
    case NodeKind::TaskList:
    case NodeKind::Blockquote:
      return true;
    default:
      return false;
  }
}

bool is_inline(NodeKind kind) { return kind == NodeKind::Text || kind == NodeKind::HardBreak; }

template <class Allowed>
bool children_are(const EditorNode& node, Allowed allowed) {
  for (const EditorNode& child : node.children()) {
    if (!allowed(child.kind)) return false;
  }
  return true;
}

// The limit counts bytes, so a non-ASCII term reaches it with fewer characters.
bool review_term_ok(const std::string& term) { return term.size() <= kReviewTermBytes && !domain::trim(term).empty(); }

// Each kind may appear once: Bold sets bit 1 and Italic bit 2, so bold, italic, bold reaches the
// third mark with seen = 3 and is refused.
bool marks_ok(const std::vector<EditorMark>& marks) {
  if (marks.size() > kMarkLimit) return false;
  unsigned seen = 0;
  for (const EditorMark& mark : marks) {
    const unsigned bit = 1u << static_cast<unsigned>(mark.kind);
    if (seen & bit) return false;
    seen |= bit;
    if (mark.kind == MarkKind::Evidence) {
      if (mark.sources.size() > kSourceLimit) return false;
      for (std::size_t i = 0; i < mark.sources.size(); ++i) {
        if (!mark.sources[i].is_well_formed()) return false;
        for (std::size_t j = 0; j < i; ++j) {
          if (mark.sources[j] == mark.sources[i]) return false;
        }
      }
    } else if (mark.kind == MarkKind::TerminologyReview) {
      if (!review_term_ok(mark.unwanted) || !review_term_ok(mark.preferred)) return false;
    }
  }
  return true;
}

bool ordered_type_ok(const EditorNode& node) {
  if (!node.ordered || !node.ordered->type) return true;
  const std::string& type = *node.ordered->type;
  return type.size() == 1 && std::string_view("1aAiI").find(type[0]) != std::string_view::npos;
}

// The empty test must come first, since front() on an empty vector is undefined.
bool item_ok(const EditorNode& node) {
  const auto& children = node.children();
  return !children.empty() && children.front().kind == NodeKind::Paragraph && children_are(node, is_block);
}

bool node_ok(const EditorNode& node) {
  switch (node.kind) {
    case NodeKind::Doc:
    case NodeKind::Blockquote:
      return children_are(node, is_block);
    case NodeKind::Paragraph:
      return children_are(node, is_inline);
    case NodeKind::Heading:
      return node.level == 3 && children_are(node, is_inline);
    case NodeKind::BulletList:
      return children_are(node, [](NodeKind k) { return k == NodeKind::ListItem; });
    case NodeKind::OrderedList:
      return ordered_type_ok(node) && children_are(node, [](NodeKind k) { return k == NodeKind::ListItem; });
    case NodeKind::TaskList:
      return children_are(node, [](NodeKind k) { return k == NodeKind::TaskItem; });
    case NodeKind::ListItem:
    case NodeKind::TaskItem:
      return item_ok(node);
    case NodeKind::Text:
      // Absent marks and an empty list both pass.
      return !node.text.empty() && safe_text(node.text, kTextCharLimit) && (!node.marks || marks_ok(*node.marks));
    case NodeKind::HardBreak:
      return true;
  }
  return false;
}

// The count is shared by the whole walk while depth follows one path from 0 at the root, so the
// 1,024th node and depth 12 pass, the 1,025th node and depth 13 do not.
bool visit(const EditorNode& node, std::size_t depth, std::size_t& count) {
  if (++count > kDocumentNodeLimit || depth > kDocumentDepthLimit) return false;
  if (!node_ok(node)) return false;
  for (const EditorNode& child : node.children()) {
    if (!visit(child, depth + 1, count)) return false;
  }
  return true;
}

}  // namespace

// Runs the same writer as to_json_text, so the count follows any change to the stored form.
std::uint64_t json_size(const EditorNode& node) {
  notes::ByteCounter counter;
  write_json(counter, node);
  return counter.total();
}

Status validate_document(const EditorNode& document) {
  std::size_t count = 0;
  if (document.kind != NodeKind::Doc || json_size(document) > kDocumentByteLimit || !visit(document, 0, count)) {
    return std::unexpected(WorkspaceError::validation(std::string(kDocumentRefusal)));
  }
  return {};
}

}  // namespace talvorin::domain::notes::summary
