#include "domain/notes/editor_node.hpp"

#include <array>
#include <utility>

#include "base/try.hpp"
#include "domain/word_table.hpp"

namespace talvorin::domain::summary {

using json_input::Decoded;
using json_input::DecodeError;
using nlohmann::json;

namespace {

constexpr auto kNodeWords = make_word_table<NodeKind>(
    std::pair{NodeKind::Doc, "doc"}, std::pair{NodeKind::Paragraph, "paragraph"}, std::pair{NodeKind::Text, "text"},
    std::pair{NodeKind::Heading, "heading"}, std::pair{NodeKind::BulletList, "bulletList"},
    std::pair{NodeKind::OrderedList, "orderedList"}, std::pair{NodeKind::ListItem, "listItem"},
    std::pair{NodeKind::TaskList, "taskList"}, std::pair{NodeKind::TaskItem, "taskItem"},
    std::pair{NodeKind::HardBreak, "hardBreak"}, std::pair{NodeKind::Blockquote, "blockquote"});

constexpr auto kMarkWords = make_word_table<MarkKind>(
    std::pair{MarkKind::Bold, "bold"}, std::pair{MarkKind::Italic, "italic"}, std::pair{MarkKind::Evidence, "evidence"},
    std::pair{MarkKind::TerminologyReview, "terminologyReview"});

const std::vector<EditorNode> kNoChildren;

DecodeError unknown_field(std::string_view name) { return "unknown field `" + std::string(name) + "`"; }
DecodeError missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

Decoded<std::string_view> read_tag(const json& value, std::string_view what) {
  if (!value.is_object()) return std::unexpected("invalid type: expected " + std::string(what) + " object");
  const auto tag = value.find("type");
  if (tag == value.end()) return std::unexpected(missing_field("type"));
  if (!tag->is_string()) return std::unexpected(DecodeError("invalid type: `type` must be a string"));
  return std::string_view(tag->get_ref<const std::string&>());
}

Decoded<const json*> required_member(const json& object, std::string_view name) {
  const auto it = object.find(name);
  if (it == object.end()) return std::unexpected(missing_field(name));
  if (it->is_null()) return std::unexpected("invalid type: null, expected `" + std::string(name) + "`");
  return &*it;
}

// Absent and null both read as absent.
const json* optional_member(const json& object, std::string_view name) {
  const auto it = object.find(name);
  return it == object.end() || it->is_null() ? nullptr : &*it;
}

Decoded<bool> only_known(const json& object, std::initializer_list<std::string_view> known) {
  for (const auto& [name, _] : object.items()) {
    bool found = false;
    for (std::string_view k : known) found = found || k == name;
    if (!found) return std::unexpected(unknown_field(name));
  }
  return true;
}

Decoded<std::vector<EditorNode>> read_children(const json& list, std::size_t depth);
Decoded<EditorNode> read_node(const json& value, std::size_t depth);

Decoded<std::vector<EditorMark>> read_marks(const json& list) {
  if (!list.is_array()) return std::unexpected(DecodeError("invalid type: `marks` must be an array"));
  std::vector<EditorMark> marks;
  marks.reserve(list.size());
  for (const json& mark : list) marks.push_back(TRY(mark_from_json(mark)));
  return marks;
}

Decoded<EditorNode> read_text(const json& value) {
  TRY(only_known(value, {"type", "text", "marks"}));
  const json* text = TRY(required_member(value, "text"));
  if (!text->is_string()) return std::unexpected(DecodeError("invalid type: `text` must be a string"));
  EditorNode node = EditorNode::text_node(text->get<std::string>());
  if (const json* marks = optional_member(value, "marks")) node.marks = TRY(read_marks(*marks));
  return node;
}

Decoded<std::uint8_t> read_heading_level(const json& attrs) {
  if (!attrs.is_object()) return std::unexpected(DecodeError("invalid type: heading `attrs` must be an object"));
  TRY(only_known(attrs, {"level"}));
  const json* level = TRY(required_member(attrs, "level"));
  if (!level->is_number_integer() ||
      (level->is_number_unsigned() ? level->get<std::uint64_t>() > 255
                                   : level->get<std::int64_t>() < 0 || level->get<std::int64_t>() > 255)) {
    return std::unexpected(DecodeError("invalid value: `level` must be an integer from 0 to 255"));
  }
  return static_cast<std::uint8_t>(level->get<std::int64_t>());
}

Decoded<OrderedAttributes> read_ordered_attrs(const json& attrs) {
  if (!attrs.is_object()) return std::unexpected(DecodeError("invalid type: ordered list `attrs` must be an object"));
  TRY(only_known(attrs, {"start", "type"}));
  const json* start = TRY(required_member(attrs, "start"));
  const bool in_range =
      start->is_number_integer() && (start->is_number_unsigned() ? start->get<std::uint64_t>() <= 2147483647u
                                                                 : start->get<std::int64_t>() >= -2147483648LL &&
                                                                       start->get<std::int64_t>() <= 2147483647LL);
  if (!in_range) return std::unexpected(DecodeError("invalid value: `start` must be a 32-bit integer"));
  OrderedAttributes out{static_cast<std::int32_t>(start->get<std::int64_t>()), std::nullopt};
  if (const json* type = optional_member(attrs, "type")) {
    if (!type->is_string()) return std::unexpected(DecodeError("invalid type: `type` must be a string"));
    out.type = type->get<std::string>();
  }
  return out;
}

Decoded<bool> read_checked(const json& attrs) {
  if (!attrs.is_object()) return std::unexpected(DecodeError("invalid type: task `attrs` must be an object"));
  TRY(only_known(attrs, {"checked"}));
  const json* checked = TRY(required_member(attrs, "checked"));
  if (!checked->is_boolean()) return std::unexpected(DecodeError("invalid type: `checked` must be a boolean"));
  return checked->get<bool>();
}

Decoded<EditorNode> read_node(const json& value, std::size_t depth) {
  if (depth > kReadDepthLimit) return std::unexpected(DecodeError("document nested too deeply"));
  const std::string_view tag = TRY(read_tag(value, "a node"));
  const auto kind = kNodeWords.find(tag);
  if (!kind) return std::unexpected("unknown variant `" + std::string(tag) + "` of node");
  EditorNode node;
  node.kind = *kind;
  switch (*kind) {
    case NodeKind::HardBreak:
      return EditorNode::hard_break();
    case NodeKind::Text:
      return read_text(value);
    case NodeKind::Paragraph:
      TRY(only_known(value, {"type", "content"}));
      break;
    case NodeKind::Heading:
      TRY(only_known(value, {"type", "attrs", "content"}));
      node.level = TRY(read_heading_level(*TRY(required_member(value, "attrs"))));
      break;
    case NodeKind::OrderedList:
      TRY(only_known(value, {"type", "attrs", "content"}));
      if (const json* attrs = optional_member(value, "attrs")) node.ordered = TRY(read_ordered_attrs(*attrs));
      break;
    case NodeKind::TaskItem:
      TRY(only_known(value, {"type", "attrs", "content"}));
      node.checked = TRY(read_checked(*TRY(required_member(value, "attrs"))));
      break;
    default:
      TRY(only_known(value, {"type", "content"}));
      break;
  }
  const bool content_optional = *kind == NodeKind::Paragraph || *kind == NodeKind::Heading;
  if (content_optional) {
    if (const json* content = optional_member(value, "content")) node.content = TRY(read_children(*content, depth));
  } else {
    node.content = TRY(read_children(*TRY(required_member(value, "content")), depth));
  }
  return node;
}

Decoded<std::vector<EditorNode>> read_children(const json& list, std::size_t depth) {
  if (!list.is_array()) return std::unexpected(DecodeError("invalid type: `content` must be an array"));
  std::vector<EditorNode> children;
  children.reserve(list.size());
  for (const json& child : list) children.push_back(TRY(read_node(child, depth + 1)));
  return children;
}

}  // namespace

std::string_view as_str(NodeKind kind) { return kNodeWords.word(kind); }
std::string_view as_str(MarkKind kind) { return kMarkWords.word(kind); }

EditorNode EditorNode::container(NodeKind kind, std::vector<EditorNode> children) {
  EditorNode node;
  node.kind = kind;
  node.content = std::move(children);
  return node;
}

EditorNode EditorNode::paragraph(std::optional<std::vector<EditorNode>> children) {
  EditorNode node;
  node.kind = NodeKind::Paragraph;
  node.content = std::move(children);
  return node;
}

EditorNode EditorNode::heading(std::uint8_t level, std::optional<std::vector<EditorNode>> children) {
  EditorNode node;
  node.kind = NodeKind::Heading;
  node.level = level;
  node.content = std::move(children);
  return node;
}

EditorNode EditorNode::text_node(std::string text, std::optional<std::vector<EditorMark>> marks) {
  EditorNode node;
  node.kind = NodeKind::Text;
  node.text = std::move(text);
  node.marks = std::move(marks);
  return node;
}

EditorNode EditorNode::ordered_list(std::optional<OrderedAttributes> attrs, std::vector<EditorNode> items) {
  EditorNode node = container(NodeKind::OrderedList, std::move(items));
  node.ordered = std::move(attrs);
  return node;
}

EditorNode EditorNode::task_item(bool checked, std::vector<EditorNode> children) {
  EditorNode node = container(NodeKind::TaskItem, std::move(children));
  node.checked = checked;
  return node;
}

const std::vector<EditorNode>& EditorNode::children() const { return content ? *content : kNoChildren; }

std::string to_json_text(const EditorNode& node) {
  std::string out;
  write_json(out, node);
  return out;
}

nlohmann::ordered_json to_json(const EditorMark& mark) {
  nlohmann::ordered_json out;
  out["type"] = as_str(mark.kind);
  if (mark.kind == MarkKind::Evidence) {
    auto sources = nlohmann::ordered_json::array();
    for (const EvidenceSource& source : mark.sources) sources.push_back(note_evidence::to_json(source));
    out["attrs"] = {{"sources", std::move(sources)}};
  } else if (mark.kind == MarkKind::TerminologyReview) {
    out["attrs"] = {{"unwanted", mark.unwanted}, {"preferred", mark.preferred}};
  }
  return out;
}

nlohmann::ordered_json to_json(const EditorNode& node) {
  nlohmann::ordered_json out;
  out["type"] = as_str(node.kind);
  switch (node.kind) {
    case NodeKind::Text:
      out["text"] = node.text;
      if (node.marks) {
        out["marks"] = nlohmann::ordered_json::array();
        for (const EditorMark& mark : *node.marks) out["marks"].push_back(to_json(mark));
      }
      return out;
    case NodeKind::HardBreak:
      return out;
    case NodeKind::Heading:
      out["attrs"] = {{"level", node.level}};
      break;
    case NodeKind::OrderedList:
      if (node.ordered) {
        out["attrs"] = {{"start", node.ordered->start}, {"type", nullptr}};
        if (node.ordered->type) out["attrs"]["type"] = *node.ordered->type;
      }
      break;
    case NodeKind::TaskItem:
      out["attrs"] = {{"checked", node.checked}};
      break;
    default:
      break;
  }
  if (node.content) {
    out["content"] = nlohmann::ordered_json::array();
    for (const EditorNode& child : *node.content) out["content"].push_back(to_json(child));
  }
  return out;
}

Decoded<EditorMark> mark_from_json(const json& value) {
  const std::string_view tag = TRY(read_tag(value, "a mark"));
  const auto kind = kMarkWords.find(tag);
  if (!kind) return std::unexpected("unknown variant `" + std::string(tag) + "` of mark");
  switch (*kind) {
    case MarkKind::Bold:
      return EditorMark::bold();
    case MarkKind::Italic:
      return EditorMark::italic();
    case MarkKind::Evidence: {
      TRY(only_known(value, {"type", "attrs"}));
      const json* attrs = TRY(required_member(value, "attrs"));
      if (!attrs->is_object()) return std::unexpected(DecodeError("invalid type: evidence `attrs` must be an object"));
      TRY(only_known(*attrs, {"sources"}));
      const json* sources = TRY(required_member(*attrs, "sources"));
      if (!sources->is_array()) return std::unexpected(DecodeError("invalid type: `sources` must be an array"));
      std::vector<EvidenceSource> read;
      read.reserve(sources->size());
      for (const json& source : *sources) read.push_back(TRY(note_evidence::evidence_source_from_json(source)));
      return EditorMark::evidence(std::move(read));
    }
    case MarkKind::TerminologyReview: {
      TRY(only_known(value, {"type", "attrs"}));
      const json* attrs = TRY(required_member(value, "attrs"));
      if (!attrs->is_object()) return std::unexpected(DecodeError("invalid type: review `attrs` must be an object"));
      TRY(only_known(*attrs, {"unwanted", "preferred"}));
      const json* unwanted = TRY(required_member(*attrs, "unwanted"));
      const json* preferred = TRY(required_member(*attrs, "preferred"));
      if (!unwanted->is_string() || !preferred->is_string()) {
        return std::unexpected(DecodeError("invalid type: review terms must be strings"));
      }
      return EditorMark::terminology_review(unwanted->get<std::string>(), preferred->get<std::string>());
    }
  }
  return std::unexpected(DecodeError("unknown mark"));
}

Decoded<EditorNode> node_from_json(const json& value) { return read_node(value, 0); }

Decoded<EditorNode> node_from_text(std::string_view text) {
  const json value = TRY(json_input::parse_text(text));
  return node_from_json(value);
}

}  // namespace talvorin::domain::summary
