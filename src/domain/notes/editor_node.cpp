/*
 * Reads note trees from JSON and builds the same form back. One set of reading rules, Reader,
 * serves both parsed views: node takes the tag, checks the members its kind allows and calls
 * children, which calls node again one level deeper, while text hands its marks to mark. The first
 * failure leaves through TRY and ends the whole read, so no partial tree is returned. Writing goes
 * through write_json for text or to_json for a JSON value, and the two must agree on members and
 * their order.
 */
#include "domain/notes/editor_node.hpp"

#include <array>
#include <utility>

#include "core/base/try.hpp"
#include "domain/notes/json_view.hpp"
#include "domain/notes/model_json.hpp"
#include "domain/word_table.hpp"

namespace talvorin::domain::notes::summary {

using domain::Decoded;
using domain::DecodeError;
using nlohmann::json;

namespace {

// Used in both directions, find when reading and word when writing, so changing a word here also
// stops documents stored with the old one from being read.
constexpr auto kNodeWords = make_word_table<NodeKind>(
    std::pair{NodeKind::Doc, "doc"}, std::pair{NodeKind::Paragraph, "paragraph"}, std::pair{NodeKind::Text, "text"},
    std::pair{NodeKind::Heading, "heading"}, std::pair{NodeKind::BulletList, "bulletList"},
    std::pair{NodeKind::OrderedList, "orderedList"}, std::pair{NodeKind::ListItem, "listItem"},
    std::pair{NodeKind::TaskList, "taskList"}, std::pair{NodeKind::TaskItem, "taskItem"},
    std::pair{NodeKind::HardBreak, "hardBreak"}, std::pair{NodeKind::Blockquote, "blockquote"});

constexpr auto kMarkWords = make_word_table<MarkKind>(
    std::pair{MarkKind::Bold, "bold"}, std::pair{MarkKind::Italic, "italic"}, std::pair{MarkKind::Evidence, "evidence"},
    std::pair{MarkKind::TerminologyReview, "terminologyReview"});

// EditorNode::children returns a reference, so the empty case needs an object that outlives the
// call.
const std::vector<EditorNode> kNoChildren;

DecodeError unknown_field(std::string_view name) { return "unknown field `" + std::string(name) + "`"; }
DecodeError missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

// The reading rules, once for both views of a JSON value (notes::TreeView, ModelView).
template <class View>
struct Reader {
  using Value = typename View::Value;

  // The type test comes first because looking for repeated names only makes sense on an object.
  // Callers that go on to member or only_known rely on this having passed.
  static Decoded<bool> object(const Value& value, std::string_view what) {
    if (!View::is_object(value)) return std::unexpected("invalid type: expected " + std::string(what) + " object");
    if (View::repeats(value)) return std::unexpected("duplicate field in " + std::string(what));
    return true;
  }

  // Includes the object check, so node and mark need not make it themselves. The result is a view
  // rather than a copy, so the value must outlive it.
  static Decoded<std::string_view> tag(const Value& value, std::string_view what) {
    TRY(object(value, what));
    const Value* tag = View::member(value, "type");
    if (tag == nullptr) return std::unexpected(missing_field("type"));
    if (!View::is_string(*tag)) return std::unexpected(DecodeError("invalid type: `type` must be a string"));
    return std::string_view(View::string(*tag));
  }

  // Turns a misspelt or extra member into an error instead of silently dropping it: with type and
  // content known, a paragraph carrying attrs is refused as an unknown field.
  static Decoded<bool> only_known(const Value& value, std::initializer_list<std::string_view> known) {
    const auto unknown = View::unknown_member(value, [&](std::string_view name) {
      for (std::string_view k : known) {
        if (k == name) return true;
      }
      return false;
    });
    if (unknown) return std::unexpected(unknown_field(*unknown));
    return true;
  }

  // Null is a failure of its own here, unlike in optional. On success the pointer is never null,
  // which is why callers dereference it at once; it points into the object passed in.
  static Decoded<const Value*> required(const Value& object, std::string_view name) {
    const Value* member = View::member(object, name);
    if (member == nullptr) return std::unexpected(missing_field(name));
    if (View::is_null(*member)) return std::unexpected("invalid type: null, expected `" + std::string(name) + "`");
    return member;
  }

  // Absent and null both read as absent.
  static const Value* optional(const Value& object, std::string_view name) {
    const Value* member = View::member(object, name);
    return member == nullptr || View::is_null(*member) ? nullptr : member;
  }

  static Decoded<std::string> string(const Value& value, std::string_view name) {
    if (!View::is_string(value)) return std::unexpected("invalid type: `" + std::string(name) + "` must be a string");
    return View::string(value);
  }

  // Bold and italic return on the tag alone, so further members on them are ignored and will not
  // be written back. The other two kinds need attrs and refuse members that are not listed.
  static Decoded<EditorMark> mark(const Value& value) {
    const std::string_view tag_word = TRY(tag(value, "a mark"));
    const auto kind = kMarkWords.find(tag_word);
    if (!kind) return std::unexpected("unknown variant `" + std::string(tag_word) + "` of mark");
    switch (*kind) {
      case MarkKind::Bold:
        return EditorMark::bold();
      case MarkKind::Italic:
        return EditorMark::italic();
      case MarkKind::Evidence: {
        TRY(only_known(value, {"type", "attrs"}));
        const Value& attrs = *TRY(required(value, "attrs"));
        TRY(object(attrs, "evidence attributes"));
        TRY(only_known(attrs, {"sources"}));
        const Value& sources = *TRY(required(attrs, "sources"));
        if (!View::is_array(sources)) return std::unexpected(DecodeError("invalid type: `sources` must be an array"));
        std::vector<EvidenceSource> read;
        read.reserve(View::size(sources));
        // One bad source fails the mark, and with it the document being read. How many sources are
        // allowed, and whether they repeat, is left to validate_document.
        for (std::size_t i = 0; i < View::size(sources); ++i) {
          read.push_back(TRY(notes::read_source<View>(View::at(sources, i))));
        }
        return EditorMark::evidence(std::move(read));
      }
      case MarkKind::TerminologyReview: {
        TRY(only_known(value, {"type", "attrs"}));
        const Value& attrs = *TRY(required(value, "attrs"));
        TRY(object(attrs, "review attributes"));
        TRY(only_known(attrs, {"unwanted", "preferred"}));
        std::string unwanted = TRY(string(*TRY(required(attrs, "unwanted")), "unwanted"));
        std::string preferred = TRY(string(*TRY(required(attrs, "preferred")), "preferred"));
        return EditorMark::terminology_review(std::move(unwanted), std::move(preferred));
      }
    }
    // Needed because the switch has no default; control gets here only for a kind without a case.
    return std::unexpected(DecodeError("unknown mark"));
  }

  static Decoded<EditorNode> text(const Value& value) {
    TRY(only_known(value, {"type", "text", "marks"}));
    EditorNode node = EditorNode::text_node(TRY(string(*TRY(required(value, "text")), "text")));
    // Null or missing marks leave the optional empty, while [] gives an engaged empty list. The
    // two compare unequal and are written differently, so the distinction has to survive the read.
    if (const Value* marks = optional(value, "marks")) {
      if (!View::is_array(*marks)) return std::unexpected(DecodeError("invalid type: `marks` must be an array"));
      node.marks.emplace();
      node.marks->reserve(View::size(*marks));
      for (std::size_t i = 0; i < View::size(*marks); ++i) node.marks->push_back(TRY(mark(View::at(*marks, i))));
    }
    return node;
  }

  // Both bounds are inclusive. Callers cast the result to a narrower type, which loses nothing
  // only because they pass that type's own range here.
  static Decoded<std::int64_t> integer(const Value& value, std::string_view name, std::int64_t low, std::int64_t high) {
    const auto n = View::integer(value);
    if (!n || *n < low || *n > high) {
      return std::unexpected("invalid value: `" + std::string(name) + "` must be an integer from " +
                             std::to_string(low) + " to " + std::to_string(high));
    }
    return *n;
  }

  static Decoded<std::uint8_t> heading_level(const Value& attrs) {
    TRY(object(attrs, "heading attributes"));
    TRY(only_known(attrs, {"level"}));
    // 256 is refused here, but 7 is read: only the validator insists on level 3.
    return static_cast<std::uint8_t>(TRY(integer(*TRY(required(attrs, "level")), "level", 0, 255)));
  }

  static Decoded<OrderedAttributes> ordered_attrs(const Value& attrs) {
    TRY(object(attrs, "ordered list attributes"));
    TRY(only_known(attrs, {"start", "type"}));
    // Once attributes are given, start must be among them; the struct's default of 1 does not fill
    // in for it. The type may be missing or null.
    OrderedAttributes out{
        static_cast<std::int32_t>(TRY(integer(*TRY(required(attrs, "start")), "start", INT32_MIN, INT32_MAX))),
        std::nullopt};
    if (const Value* type = optional(attrs, "type")) out.type = TRY(string(*type, "type"));
    return out;
  }

  static Decoded<bool> checked(const Value& attrs) {
    TRY(object(attrs, "task attributes"));
    TRY(only_known(attrs, {"checked"}));
    const Value& checked = *TRY(required(attrs, "checked"));
    if (!View::is_boolean(checked)) return std::unexpected(DecodeError("invalid type: `checked` must be a boolean"));
    return View::boolean(checked);
  }

  static Decoded<std::vector<EditorNode>> children(const Value& list, std::size_t depth) {
    if (!View::is_array(list)) return std::unexpected(DecodeError("invalid type: `content` must be an array"));
    std::vector<EditorNode> out;
    out.reserve(View::size(list));
    for (std::size_t i = 0; i < View::size(list); ++i) out.push_back(TRY(node(View::at(list, i), depth + 1)));
    return out;
  }

  static Decoded<EditorNode> node(const Value& value, std::size_t depth) {
    // Tested before the value is looked at, which stops the recursion itself: the root is 0, so a
    // node at 256 is read and one at 257 is refused.
    if (depth > kReadDepthLimit) return std::unexpected(DecodeError("document nested too deeply"));
    const std::string_view tag_word = TRY(tag(value, "a node"));
    const auto kind = kNodeWords.find(tag_word);
    if (!kind) return std::unexpected("unknown variant `" + std::string(tag_word) + "` of node");
    EditorNode out;
    out.kind = *kind;
    switch (*kind) {
      // Break and text return at once, so the content step after the switch sees only kinds that
      // hold children. Other members of a break are ignored.
      case NodeKind::HardBreak:
        return EditorNode::hard_break();
      case NodeKind::Text:
        return text(value);
      case NodeKind::Paragraph:
        TRY(only_known(value, {"type", "content"}));
        break;
      case NodeKind::Heading:
        TRY(only_known(value, {"type", "attrs", "content"}));
        out.level = TRY(heading_level(*TRY(required(value, "attrs"))));
        break;
      case NodeKind::OrderedList:
        TRY(only_known(value, {"type", "attrs", "content"}));
        if (const Value* attrs = optional(value, "attrs")) out.ordered = TRY(ordered_attrs(*attrs));
        break;
      case NodeKind::TaskItem:
        TRY(only_known(value, {"type", "attrs", "content"}));
        out.checked = TRY(checked(*TRY(required(value, "attrs"))));
        break;
      default:
        TRY(only_known(value, {"type", "content"}));
        break;
    }
    // A paragraph or heading may leave out content or give null. For the rest, required refuses
    // both, so a childless list must still carry an empty content array.
    if (*kind == NodeKind::Paragraph || *kind == NodeKind::Heading) {
      if (const Value* content = optional(value, "content")) out.content = TRY(children(*content, depth));
    } else {
      out.content = TRY(children(*TRY(required(value, "content")), depth));
    }
    return out;
  }
};

}  // namespace

std::string_view as_str(NodeKind kind) { return kNodeWords.word(kind); }
std::string_view as_str(MarkKind kind) { return kMarkWords.word(kind); }

// Content is set even for no children, so the node is written with [] rather than without the
// member.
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

// Must give the same members in the same order as write_json. A braced list of name and value
// pairs becomes a JSON object, even with just one pair.
nlohmann::ordered_json to_json(const EditorMark& mark) {
  nlohmann::ordered_json out;
  out["type"] = as_str(mark.kind);
  if (mark.kind == MarkKind::Evidence) {
    auto sources = nlohmann::ordered_json::array();
    for (const EvidenceSource& source : mark.sources) sources.push_back(notes::to_json(source));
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
        // The type goes in as null first so the member is present either way: start 3 without a
        // type gives {"start":3,"type":null}, as write_json does.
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
  // An engaged but empty list writes [] and an absent one writes nothing, which keeps the two
  // apart on reading back.
  if (node.content) {
    out["content"] = nlohmann::ordered_json::array();
    for (const EditorNode& child : *node.content) out["content"].push_back(to_json(child));
  }
  return out;
}

Decoded<EditorMark> mark_from_json(const json& value) { return Reader<notes::TreeView>::mark(value); }

Decoded<EditorNode> node_from_json(const json& value) { return Reader<notes::TreeView>::node(value, 0); }

Decoded<EditorNode> node_from_text(std::string_view text) {
  // The order-keeping reader keeps repeated names, which the reader refuses per object.
  const auto value = parse_model_json(text);
  if (!value) return std::unexpected(DecodeError("expected valid JSON"));
  // The parsed value lasts only until the return; the tree holds its own strings, so it can
  // outlive it.
  return Reader<notes::ModelView>::node(*value, 0);
}

}  // namespace talvorin::domain::notes::summary
