// The note document: a tree of `EditorNode` values whose text leaves carry `EditorMark` marks,
// in the one JSON form shared by the page's editor, the notes store, the services and exports.
// Nodes are plain values owning their children; a field that does not belong to a node's kind
// stays at its default, so member-wise equality is the structural equality of the tree (an
// absent optional list differs from an empty one). Pure; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"
#include "domain/notes/evidence_source.hpp"
#include "domain/notes/json_text.hpp"

namespace talvorin::domain::notes::summary {

using notes::EvidenceSource;

enum class NodeKind : std::uint8_t {
  Doc,
  Paragraph,
  Text,
  Heading,
  BulletList,
  OrderedList,
  ListItem,
  TaskList,
  TaskItem,
  HardBreak,
  Blockquote,
};

enum class MarkKind : std::uint8_t { Bold, Italic, Evidence, TerminologyReview };

std::string_view as_str(NodeKind kind);
std::string_view as_str(MarkKind kind);

struct EditorMark {
  MarkKind kind = MarkKind::Bold;
  std::vector<EvidenceSource> sources;  // Evidence
  std::string unwanted;                 // TerminologyReview
  std::string preferred;                // TerminologyReview

  static EditorMark bold() { return {MarkKind::Bold, {}, {}, {}}; }
  static EditorMark italic() { return {MarkKind::Italic, {}, {}, {}}; }
  static EditorMark evidence(std::vector<EvidenceSource> sources) {
    return {MarkKind::Evidence, std::move(sources), {}, {}};
  }
  static EditorMark terminology_review(std::string unwanted, std::string preferred) {
    return {MarkKind::TerminologyReview, {}, std::move(unwanted), std::move(preferred)};
  }

  friend bool operator==(const EditorMark&, const EditorMark&) = default;
};

struct OrderedAttributes {
  std::int32_t start = 1;
  std::optional<std::string> type;
  friend bool operator==(const OrderedAttributes&, const OrderedAttributes&) = default;
};

struct EditorNode {
  NodeKind kind = NodeKind::Doc;
  // Present on every container kind; optional only on paragraph and heading.
  std::optional<std::vector<EditorNode>> content;
  std::string text;                              // Text
  std::optional<std::vector<EditorMark>> marks;  // Text
  std::uint8_t level = 0;                        // Heading
  std::optional<OrderedAttributes> ordered;      // OrderedList
  bool checked = false;                          // TaskItem

  static EditorNode container(NodeKind kind, std::vector<EditorNode> children = {});
  static EditorNode doc(std::vector<EditorNode> children = {}) { return container(NodeKind::Doc, std::move(children)); }
  // Without content when `children` is empty-optional.
  static EditorNode paragraph(std::optional<std::vector<EditorNode>> children = std::nullopt);
  static EditorNode heading(std::uint8_t level, std::optional<std::vector<EditorNode>> children = std::nullopt);
  static EditorNode text_node(std::string text, std::optional<std::vector<EditorMark>> marks = std::nullopt);
  static EditorNode hard_break() {
    return EditorNode{NodeKind::HardBreak, std::nullopt, {}, std::nullopt, 0, std::nullopt, false};
  }
  static EditorNode ordered_list(std::optional<OrderedAttributes> attrs, std::vector<EditorNode> items);
  static EditorNode task_item(bool checked, std::vector<EditorNode> children);

  // The children, empty when the kind has none or `content` is absent.
  const std::vector<EditorNode>& children() const;

  friend bool operator==(const EditorNode&, const EditorNode&) = default;
};

// Deeper JSON is refused by the readers so that no tree they return can exhaust the stack of
// the recursive walks; it is far beyond the depth any accepted document has.
inline constexpr std::size_t kReadDepthLimit = 256;

template <class Sink>
void write_json(Sink& out, const EditorMark& mark);
template <class Sink>
void write_json(Sink& out, const EditorNode& node);

// The compact JSON text: the stored form, and what the document size limit counts.
std::string to_json_text(const EditorNode& node);
nlohmann::ordered_json to_json(const EditorNode& node);

// Reads the shape only (kinds, fields, JSON types); the structure rules are `validate_document`.
domain::Decoded<EditorNode> node_from_json(const nlohmann::json& value);
domain::Decoded<EditorMark> mark_from_json(const nlohmann::json& value);
// Text form; a repeated member anywhere is refused.
domain::Decoded<EditorNode> node_from_text(std::string_view text);

// --- writing -------------------------------------------------------------------------------

template <class Sink>
void write_source(Sink& out, const EvidenceSource& source) {
  if (source.kind == EvidenceSource::Kind::TranscriptLine) {
    notes::write_raw(out, R"({"kind":"transcriptLine","lineId":)");
    notes::write_string(out, source.line_id);
  } else {
    notes::write_raw(out, R"({"kind":"recapSentence","index":)");
    notes::write_integer(out, source.index);
  }
  out.push_back('}');
}

template <class Sink>
void write_json(Sink& out, const EditorMark& mark) {
  notes::write_raw(out, R"({"type":)");
  notes::write_string(out, as_str(mark.kind));
  if (mark.kind == MarkKind::Evidence) {
    notes::write_raw(out, R"(,"attrs":{"sources":[)");
    bool first = true;
    for (const EvidenceSource& source : mark.sources) {
      if (!first) out.push_back(',');
      first = false;
      write_source(out, source);
    }
    notes::write_raw(out, "]}");
  } else if (mark.kind == MarkKind::TerminologyReview) {
    notes::write_raw(out, R"(,"attrs":{"unwanted":)");
    notes::write_string(out, mark.unwanted);
    notes::write_raw(out, R"(,"preferred":)");
    notes::write_string(out, mark.preferred);
    out.push_back('}');
  }
  out.push_back('}');
}

template <class Sink>
void write_json(Sink& out, const EditorNode& node) {
  notes::write_raw(out, R"({"type":)");
  notes::write_string(out, as_str(node.kind));
  switch (node.kind) {
    case NodeKind::Text:
      notes::write_raw(out, R"(,"text":)");
      notes::write_string(out, node.text);
      if (node.marks) {
        notes::write_raw(out, R"(,"marks":[)");
        bool first = true;
        for (const EditorMark& mark : *node.marks) {
          if (!first) out.push_back(',');
          first = false;
          write_json(out, mark);
        }
        out.push_back(']');
      }
      break;
    case NodeKind::HardBreak:
      break;
    case NodeKind::Heading:
      notes::write_raw(out, R"(,"attrs":{"level":)");
      notes::write_integer(out, static_cast<unsigned>(node.level));
      out.push_back('}');
      break;
    case NodeKind::OrderedList:
      if (node.ordered) {
        notes::write_raw(out, R"(,"attrs":{"start":)");
        notes::write_integer(out, node.ordered->start);
        notes::write_raw(out, R"(,"type":)");
        if (node.ordered->type) {
          notes::write_string(out, *node.ordered->type);
        } else {
          notes::write_raw(out, "null");
        }
        out.push_back('}');
      }
      break;
    case NodeKind::TaskItem:
      notes::write_raw(out, node.checked ? R"(,"attrs":{"checked":true})" : R"(,"attrs":{"checked":false})");
      break;
    default:
      break;
  }
  if (node.kind != NodeKind::Text && node.kind != NodeKind::HardBreak && node.content) {
    notes::write_raw(out, R"(,"content":[)");
    bool first = true;
    for (const EditorNode& child : *node.content) {
      if (!first) out.push_back(',');
      first = false;
      write_json(out, child);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace talvorin::domain::notes::summary
