#include "domain/notes/document_checks.hpp"

#include <gtest/gtest.h>

#include <string>

#include "domain/notes/summary_output.hpp"

namespace talvorin::domain::notes::summary {
namespace {

EditorNode read(const std::string& text) {
  auto node = node_from_text(text);
  EXPECT_TRUE(node) << node.error() << " in " << text;
  return node ? *node : EditorNode{};
}

std::string doc(const std::string& content) { return R"({"type":"doc","content":[)" + content + "]}"; }
std::string para(const std::string& content) { return R"({"type":"paragraph","content":[)" + content + "]}"; }
std::string text(const std::string& t, const std::string& marks = "") {
  nlohmann::json j = t;
  return R"({"type":"text","text":)" + j.dump() + (marks.empty() ? "" : R"(,"marks":[)" + marks + "]") + "}";
}
std::string item(const std::string& content) { return R"({"type":"listItem","content":[)" + content + "]}"; }
std::string nested_quotes(int n, const std::string& inner) {
  std::string out = inner;
  for (int i = 0; i < n; ++i) out = R"({"type":"blockquote","content":[)" + out + "]}";
  return out;
}
std::string evidence(const std::string& sources) {
  return R"({"type":"evidence","attrs":{"sources":[)" + sources + "]}}";
}
std::string review(const std::string& unwanted, const std::string& preferred) {
  return R"({"type":"terminologyReview","attrs":{"unwanted":")" + unwanted + R"(","preferred":")" + preferred +
         R"("}})";
}
const std::string kL1 = R"({"kind":"transcriptLine","lineId":"l1"})";
const std::string kL2 = R"({"kind":"transcriptLine","lineId":"l2"})";
const std::string kR1 = R"({"kind":"recapSentence","index":1})";

struct Case {
  const char* name;
  std::string document;
  bool accepted;
};

TEST(ValidateDocument, AcceptsOnlyTheAllowedTree) {
  const Case kCases[] = {
      {"empty doc", doc(""), true},
      {"paragraph root", para(text("a")), false},
      {"ten quotes put the text at depth 12", doc(nested_quotes(10, para(text("a")))), true},
      {"eleven quotes put it at depth 13", doc(nested_quotes(11, para(text("a")))), false},
      {"heading level 2", doc(R"({"type":"heading","attrs":{"level":2}})"), false},
      {"heading level 3 without content", doc(R"({"type":"heading","attrs":{"level":3}})"), true},
      {"heading level 3 with text", doc(R"({"type":"heading","attrs":{"level":3},"content":[)" + text("a") + "]}"),
       true},
      {"ordered list without attrs", doc(R"({"type":"orderedList","content":[]})"), true},
      {"ordered type null", doc(R"({"type":"orderedList","attrs":{"start":-4,"type":null},"content":[]})"), true},
      {"ordered type i", doc(R"({"type":"orderedList","attrs":{"start":1,"type":"i"},"content":[]})"), true},
      {"ordered type ii", doc(R"({"type":"orderedList","attrs":{"start":1,"type":"ii"},"content":[]})"), false},
      {"ordered type 01", doc(R"({"type":"orderedList","attrs":{"start":1,"type":"01"},"content":[]})"), false},
      {"ordered type empty", doc(R"({"type":"orderedList","attrs":{"start":1,"type":""},"content":[]})"), false},
      {"list item without content", doc(R"({"type":"bulletList","content":[{"type":"listItem","content":[]}]})"),
       false},
      {"list item starting with a list",
       doc(R"({"type":"bulletList","content":[)" + item(R"({"type":"bulletList","content":[]})") + "]}"), false},
      {"paragraph then list in an item",
       doc(R"({"type":"bulletList","content":[)" + item(para(text("a")) + R"(,{"type":"bulletList","content":[]})") +
           "]}"),
       true},
      {"heading after the first paragraph of an item",
       doc(R"({"type":"bulletList","content":[)" +
           item(para(text("a")) + R"(,{"type":"heading","attrs":{"level":3}})") + "]}"),
       true},
      {"bullet list holding a task item",
       doc(R"({"type":"bulletList","content":[{"type":"taskItem","attrs":{"checked":false},"content":[{"type":"paragraph"}]}]})"),
       false},
      {"task list holding a list item", doc(R"({"type":"taskList","content":[)" + item(para("")) + "]}"), false},
      {"task list with task item",
       doc(R"({"type":"taskList","content":[{"type":"taskItem","attrs":{"checked":true},"content":[{"type":"paragraph"}]}]})"),
       true},
      {"paragraph in a paragraph", doc(para(para(""))), false},
      {"text in doc", doc(text("a")), false},
      {"list item in doc", doc(item(para(""))), false},
      {"hard break in doc", doc(R"({"type":"hardBreak"})"), false},
      {"text of 8,000 characters", doc(para(text(std::string(8000, 'a')))), true},
      {"text of 8,001 characters", doc(para(text(std::string(8001, 'a')))), false},
      {"8,000 two-byte characters", doc(para(text([] {
         std::string s;
         for (int i = 0; i < 8000; ++i) s += "\xc3\xa9";
         return s;
       }()))),
       true},
      {"empty text", doc(para(text(""))), false},
      {"carriage return", doc(para(text("a\rb"))), false},
      {"tabs and line feeds", doc(para(text("a\tb\nc"))), true},
      {"U+0085", doc(para(text("a\xc2\x85"))), false},
      {"U+00A0", doc(para(text("a\xc2\xa0"))), true},
      {"four marks of four kinds",
       doc(para(text("a", R"({"type":"bold"},{"type":"italic"},)" + evidence(kL1) + "," + review("x", "y")))), true},
      {"five marks",
       doc(para(text("a", R"({"type":"bold"},{"type":"italic"},)" + evidence(kL1) + "," + review("x", "y") +
                              R"(,{"type":"bold"})"))),
       false},
      {"two bold marks", doc(para(text("a", R"({"type":"bold"},{"type":"bold"})"))), false},
      {"evidence without sources", doc(para(text("a", evidence("")))), true},
      {"evidence with two sources", doc(para(text("a", evidence(kL1 + "," + kR1)))), true},
      {"evidence with three sources", doc(para(text("a", evidence(kL1 + "," + kL2 + "," + kR1)))), false},
      {"evidence with equal sources", doc(para(text("a", evidence(kL1 + "," + kL1)))), false},
      {"evidence with recap index 8000", doc(para(text("a", evidence(R"({"kind":"recapSentence","index":8000})")))),
       false},
      {"evidence with padded line id", doc(para(text("a", evidence(R"({"kind":"transcriptLine","lineId":" l"})")))),
       false},
      {"review term of spaces", doc(para(text("a", review("   ", "y")))), false},
      {"review of 128 bytes", doc(para(text("a", review(std::string(128, 'u'), "y")))), true},
      {"review of 129 bytes", doc(para(text("a", review(std::string(129, 'u'), "y")))), false},
      {"review of 64 two-byte characters",
       doc(para(text("a", review(
                              [] {
                                std::string s;
                                for (int i = 0; i < 64; ++i) s += "\xc3\xa9";
                                return s;
                              }(),
                              "y")))),
       true},
      {"review of 65 two-byte characters",
       doc(para(text("a", review(
                              [] {
                                std::string s;
                                for (int i = 0; i < 65; ++i) s += "\xc3\xa9";
                                return s;
                              }(),
                              "y")))),
       false},
      {"blank preferred", doc(para(text("a", review("x", "")))), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_document(read(c.document));
    EXPECT_EQ(result.has_value(), c.accepted);
    if (!result) {
      EXPECT_EQ(result.error(), WorkspaceError::validation(std::string(kDocumentRefusal)));
    }
  }
}

TEST(ValidateDocument, CountsTheCompactJsonSize) {
  // Quotation marks are written as two bytes; split over many texts to stay under 8,000 characters.
  EditorNode doc_node = EditorNode::doc();
  std::size_t size = json_size(doc_node);
  const EditorNode quoted = paragraph(std::string(3000, '"'));
  const std::size_t quoted_size = json_size(quoted) + 1;  // and its comma
  while (size + quoted_size <= kDocumentByteLimit) {
    doc_node.content->push_back(quoted);
    size = json_size(doc_node);
  }
  const std::size_t missing = kDocumentByteLimit - size;
  ASSERT_GT(missing, 40u);
  doc_node.content->push_back(paragraph("a"));
  std::string& last = doc_node.content->back().content->front().text;
  while (json_size(doc_node) > kDocumentByteLimit) last.pop_back();
  while (json_size(doc_node) < kDocumentByteLimit) last.push_back('a');
  ASSERT_EQ(json_size(doc_node), kDocumentByteLimit);
  ASSERT_EQ(to_json_text(doc_node).size(), kDocumentByteLimit);
  EXPECT_TRUE(validate_document(doc_node));
  last.push_back('a');
  EXPECT_FALSE(validate_document(doc_node));
  last.pop_back();
  last.back() = '"';  // one escaped byte more
  EXPECT_EQ(json_size(doc_node), kDocumentByteLimit + 1);
  EXPECT_FALSE(validate_document(doc_node));
}

TEST(ValidateDocument, CountsNodesWithTheRoot) {
  // Root + 511 paragraphs with one text each = 1,023 nodes; one hard break more makes 1,024.
  EditorNode node = EditorNode::doc();
  for (int i = 0; i < 511; ++i) node.content->push_back(paragraph("a"));
  node.content->back().content->push_back(EditorNode::hard_break());
  EXPECT_TRUE(validate_document(node));
  node.content->back().content->push_back(EditorNode::hard_break());
  EXPECT_FALSE(validate_document(node));
}

TEST(SafeText, CountsCharactersAndRefusesControls) {
  EXPECT_TRUE(safe_text(std::string(512, 'a'), 512));
  EXPECT_FALSE(safe_text(std::string(513, 'a'), 512));
  EXPECT_FALSE(safe_text("a\xc2\x85", 512));
  EXPECT_TRUE(safe_text("\xc3\xa9\xc3\xa9", 2));
  EXPECT_TRUE(safe_text("a\tb\n", 4));
  EXPECT_FALSE(safe_text("a\x7f", 4));
}

TEST(NodeBuilders, MakeTheDraftShapes) {
  EXPECT_EQ(to_json_text(paragraph("")), R"({"type":"paragraph"})");
  EXPECT_EQ(to_json_text(paragraph("a")), R"({"type":"paragraph","content":[{"type":"text","text":"a"}]})");
  EXPECT_EQ(to_json_text(heading("Plan")),
            R"({"type":"heading","attrs":{"level":3},"content":[{"type":"text","text":"Plan"}]})");
  EXPECT_TRUE(bullets({}).empty());
  const auto items = bullets({"x", "y", "z"});
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(to_json_text(items[2]),
            R"({"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":"z"}]}]})");
}

TEST(SummaryOutputError, NamesTheSentenceShown) {
  EXPECT_EQ(message(SummaryOutputError::Incomplete), "The draft ended before all sections were complete. Try again.");
  EXPECT_EQ(message(SummaryOutputError::Incomplete, true),
            "The draft reached its length limit before finishing. Try again.");
  EXPECT_EQ(message(SummaryOutputError::Syntax), message(SummaryOutputError::Schema));
  EXPECT_EQ(message(SummaryOutputError::Fragment), "The draft stopped mid-sentence. Try again.");
  EXPECT_EQ(as_str(SummaryOutputError::Repetition), "Repetition");
}

}  // namespace
}  // namespace talvorin::domain::notes::summary
