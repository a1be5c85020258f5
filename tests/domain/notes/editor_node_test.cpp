/*
 * Checks the two readers of the editor's note tree, node_from_text for stored text and
 * node_from_json for a parsed tree, against each other and against the writer. One table sends
 * accepted documents through reading, writing, size counting and a second read, so the written
 * form has to read back to the same node. A second list holds refused shapes, and the remaining
 * tests cover nesting depth and equality. The round trip depends on that equality: it proves
 * little unless absent and empty lists compare as different.
 */
#include "domain/notes/editor_node.hpp"

#include "domain/notes/document_checks.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvorin::domain::notes::summary {
namespace {

// One accepted document. The written text is compared exactly, so it fixes member order and shows
// which members reading drops.
struct RoundTrip {
  const char* name;
  std::string input;
  std::string written;  // empty: written back unchanged
};

// Documents as the page's editor sends them, and the edge forms of the reading rules.
const RoundTrip kReads[] = {
    {"paragraph without content", R"({"type":"paragraph"})", ""},
    {"paragraph with empty content", R"({"type":"paragraph","content":[]})", ""},
    {"null content reads as absent", R"({"type":"paragraph","content":null})", R"({"type":"paragraph"})"},
    {"tag last", R"({"content":[],"type":"doc"})", R"({"type":"doc","content":[]})"},
    {"ordered list attrs without type", R"({"type":"orderedList","attrs":{"start":3},"content":[]})",
     R"({"type":"orderedList","attrs":{"start":3,"type":null},"content":[]})"},
    {"ordered list without attrs", R"({"type":"orderedList","content":[]})", ""},
    {"ordered list null attrs", R"({"type":"orderedList","attrs":null,"content":[]})",
     R"({"type":"orderedList","content":[]})"},
    {"negative start", R"({"type":"orderedList","attrs":{"start":-2147483648,"type":"i"},"content":[]})", ""},
    {"heading level unchecked by reading", R"({"type":"heading","attrs":{"level":2}})", ""},
    {"empty text node", R"({"type":"text","text":""})", ""},
    {"empty marks kept", R"({"type":"text","text":"a","marks":[]})", ""},
    {"bold drops attrs", R"({"type":"text","text":"a","marks":[{"type":"bold","attrs":{}}]})",
     R"({"type":"text","text":"a","marks":[{"type":"bold"}]})"},
    {"hard break drops members", R"({"type":"hardBreak","x":1})", R"({"type":"hardBreak"})"},
    {"task item", R"({"type":"taskItem","attrs":{"checked":true},"content":[{"type":"paragraph"}]})", ""},
    {"evidence and review marks",
     R"({"type":"text","text":"x","marks":[{"type":"evidence","attrs":{"sources":[{"kind":"transcriptLine","lineId":"l1"},{"index":4,"kind":"recapSentence"}]}},{"type":"terminologyReview","attrs":{"preferred":"b","unwanted":"a"}}]})",
     R"({"type":"text","text":"x","marks":[{"type":"evidence","attrs":{"sources":[{"kind":"transcriptLine","lineId":"l1"},{"kind":"recapSentence","index":4}]}},{"type":"terminologyReview","attrs":{"unwanted":"a","preferred":"b"}}]})"},
    {"editor document",
     R"({"type":"doc","content":[{"type":"heading","attrs":{"level":3},"content":[{"type":"text","text":"Plan"}]},{"type":"paragraph"},{"type":"paragraph","content":[]},{"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"Walk","marks":[{"type":"italic"}]},{"type":"hardBreak"},{"type":"text","text":"daily"}]}]}]},{"type":"blockquote","content":[]},{"type":"taskList","content":[]}]})",
     ""},
    {"escapes", "{\"type\":\"text\",\"text\":\"a\\r\\t\\u0001\\\"\\\\\\u007f\xc3\xa9/\"}",
     "{\"type\":\"text\",\"text\":\"a\\r\\t\\u0001\\\"\\\\\x7f\xc3\xa9/\"}"},
};

TEST(EditorNodeReading, ReadsAndWritesTheEditorForm) {
  for (const RoundTrip& c : kReads) {
    SCOPED_TRACE(c.name);
    const auto node = node_from_text(c.input);
    ASSERT_TRUE(node) << node.error();
    // A row without its own written text claims that the input is already in written form.
    // "paragraph with empty content" must therefore keep its [], while the null content row spells
    // out a result without the member.
    const std::string want = c.written.empty() ? c.input : c.written;
    EXPECT_EQ(to_json_text(*node), want);
    EXPECT_EQ(json_size(*node), want.size());
    // Parsing into ordered_json keeps the member order, so this fails if to_json emits the same
    // members in another sequence. Plain json would sort the keys and hide that.
    EXPECT_EQ(to_json(*node).dump(), nlohmann::ordered_json::parse(want).dump());
    const auto again = node_from_text(want);
    ASSERT_TRUE(again) << again.error();
    EXPECT_EQ(*again, *node);
    // The page delivers the parsed tree; both readers follow the same rules.
    EXPECT_EQ(node_from_json(nlohmann::json::parse(c.input)), node);
  }
}

// Strictness differs by type: a heading with an unknown id is refused, while the table above lets
// hardBreak and bold drop what they don't use. The numbers probe ranges: start refuses 2147483648,
// one past the signed 32-bit maximum, though -2147483648 reads, and level refuses both -1 and 300.
TEST(EditorNodeReading, RefusesShapesOutsideTheForm) {
  const char* kRefused[] = {
      R"({"type":"heading","attrs":{"level":2},"content":[],"id":"x"})",
      R"({"type":"heading","attrs":{"level":300}})",
      R"({"type":"heading","attrs":{"level":-1}})",
      R"({"type":"heading"})",
      R"({"type":"heading","attrs":{"level":3,"x":1}})",
      R"({"type":"text"})",
      R"({"type":"text","text":null})",
      R"({"type":"text","text":5})",
      R"({"type":"image"})",
      R"({"content":[]})",
      R"({"type":"doc"})",
      R"({"type":"doc","content":{}})",
      R"({"type":"doc","content":[{"type":"image"}]})",
      R"({"type":"doc","type":"doc","content":[]})",
      R"({"type":"orderedList","attrs":{"start":2147483648},"content":[]})",
      R"({"type":"orderedList","attrs":{"start":1.5},"content":[]})",
      R"({"type":"orderedList","attrs":{"type":"a"},"content":[]})",
      R"({"type":"taskItem","attrs":{"checked":1},"content":[]})",
      R"({"type":"text","text":"a","marks":[{"type":"underline"}]})",
      R"({"type":"text","text":"a","marks":[{"type":"evidence"}]})",
      R"({"type":"text","text":"a","marks":[{"type":"terminologyReview","attrs":{"unwanted":"x"}}]})",
      R"({"type":"text","text":"a","marks":[{"type":"evidence","attrs":{"sources":[{"kind":"recap","index":1}]}}]})",
      R"({"type":"text","text":"a","marks":{}})",
      R"(["doc"])",
      R"({"type":"paragraph"} x)",
  };
  for (const char* input : kRefused) {
    SCOPED_TRACE(input);
    EXPECT_FALSE(node_from_text(input));
    // With exceptions off, malformed text gives a discarded value, as the last entry does with its
    // trailing x. There is then no tree to hand to the second reader.
    const auto tree = nlohmann::json::parse(input, nullptr, /*allow_exceptions=*/false);
    // The parser keeps one value for a repeated key, so the doubled type reaches the tree as an
    // ordinary empty doc. Only the text reader can still see the repeat, so that entry skips the
    // tree check.
    if (!tree.is_discarded() && std::string_view(input).find(R"("type":"doc","type")") == std::string_view::npos) {
      EXPECT_FALSE(node_from_json(tree));
    }
  }
  // A member repeated anywhere in the stored text is refused, not merged.
  EXPECT_FALSE(node_from_text(R"({"type":"text","text":"a","text":"b"})"));
  // The repeated index lies in a source inside a mark, so a check of the node's own members alone
  // would not catch it.
  EXPECT_FALSE(node_from_text(
      R"({"type":"text","text":"a","marks":[{"type":"evidence","attrs":{"sources":[{"kind":"recapSentence","index":1,"index":2}]}}]})"));
}

// i runs from 0 through the limit plus 1, which opens limit + 2 blockquotes and closes as many.
// The text is balanced JSON, so depth is the only reason left to refuse it.
TEST(EditorNodeReading, RefusesNestingBeyondTheReadLimit) {
  std::string deep;
  for (std::size_t i = 0; i <= kReadDepthLimit + 1; ++i) deep += R"({"type":"blockquote","content":[)";
  for (std::size_t i = 0; i <= kReadDepthLimit + 1; ++i) deep += "]}";
  EXPECT_FALSE(node_from_text(deep));
}

TEST(EditorNodeEquality, AbsentListsDifferFromEmptyOnes) {
  EXPECT_NE(EditorNode::paragraph(), EditorNode::paragraph(std::vector<EditorNode>{}));
  EXPECT_NE(EditorNode::text_node("a"), EditorNode::text_node("a", std::vector<EditorMark>{}));
  EXPECT_EQ(EditorNode::hard_break(), EditorNode::hard_break());
  // Both sources hold a 1, one as a sentence index and one as a line id, so the kind has to take
  // part in the comparison.
  EXPECT_NE(EditorMark::evidence({EvidenceSource::recap_sentence(1)}),
            EditorMark::evidence({EvidenceSource::transcript_line("1")}));
  // Missing attributes are not the same as start 1 without a type: the first writes no attrs
  // member, the second does.
  EXPECT_NE(EditorNode::ordered_list(std::nullopt, {}),
            EditorNode::ordered_list(OrderedAttributes{1, std::nullopt}, {}));
  EXPECT_EQ(EditorNode::ordered_list(OrderedAttributes{1, "a"}, {}),
            EditorNode::ordered_list(OrderedAttributes{1, "a"}, {}));
}

}  // namespace
}  // namespace talvorin::domain::notes::summary
