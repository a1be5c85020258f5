/*
 * Checks the two ways in which a model's JSON output becomes an editor document.
 * validate_summary_value takes finished output and either refuses it with one error or returns the
 * document with its citation counts. stream_document_value takes output that is still growing and
 * returns a preview, nothing yet, or an error. Both are fed through the parse helper with the same
 * two-section format, so their answers can be compared: what the first refuses as incomplete, the
 * second may already show or silently pass over.
 */
#include "domain/notes/summary_value.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvorin::domain::notes::summary {
namespace {

using notes::EvidenceCounts;
using notes::EvidenceSource;
using notes::NoteFormat;
using notes::SectionKind;
using notes::SourceLabels;

// Sections A (prose) and B (list).
NoteFormat format_ab() {
  NoteFormat f{
      "0f8fad5b-d9cb-469f-a165-70867728950e", "AB", {}, notes::NoteLength::Standard, notes::PersonTerm::Client, 0};
  // The key is a capital "A", and matching is exact: a member named "a" is refused as a schema
  // error.
  f.sections.push_back({false, false, "A", "Alpha", SectionKind::Prose, ""});
  f.sections.push_back({false, false, "B", "Beta", SectionKind::List, ""});
  return f;
}

// Position gives the label: L1 stands for l1, L2 for l2 and L3 for l3. A label such as L99 has no
// line behind it.
SourceLabels labels() { return SourceLabels::transcript_ids({"l1", "l2", "l3"}); }

ModelValue parse(const std::string& text) {
  auto value = parse_model_json(text);
  // Not an ASSERT, since gtest allows that only in functions returning void. After a failed parse
  // the caller goes on with an empty value.
  EXPECT_TRUE(value) << text;
  return value ? *value : ModelValue{};
}

// Repeats one element count times. The text goes in unescaped, so the caller writes JSON escapes
// itself: "a\\rb" in C++ reaches the parser as the escape \r.
std::string statements(int count, const std::string& text, const std::string& cite = "[]") {
  std::string out = "[";
  for (int i = 0; i < count; ++i)
    out += (i ? "," : "") + std::string(R"({"text":")") + text + R"(","cite":)" + cite + "}";
  return out + "]";
}

// Writes kind first, then A, then B, which is the one order that validation accepts. Without a
// second argument B is an empty list.
std::string draft(const std::string& a, const std::string& b = "[]") {
  return R"({"kind":"draft","A":)" + a + R"(,"B":)" + b + "}";
}

// Each row names the error expected, or nullopt when the output is accepted. Parsing has to
// succeed for all of them, even with a repeated member, since it is validation that must refuse.
TEST(ValidateSummaryValue, RefusesWithTheFirstFailedRule) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<SummaryOutputError> want;
  };
  // One valid prose statement. Rows about section B put it in A, so that they are not refused as
  // Empty instead.
  const std::string x = R"([{"text":"x.","cite":["L1"]}])";
  // The prose limit of 4,000 counts the joined text: 2,000 + 2,000 and the space between them make
  // 4,001. List items are limited to 512 each, so twelve full ones pass with 6,144 in total.
  // Thirteen list elements are too many even with empty texts, so elements are counted before
  // blank ones are skipped. A blank text without citations is skipped, but with a label it is a
  // Bounds error. Sections must keep their order, while text and cite may swap places.
  const Case kCases[] = {
      {"not an object", "[]", SummaryOutputError::Schema},
      {"nothing relevant", R"({"kind":"noRelevantInformation"})", std::nullopt},
      {"nothing relevant with more", R"({"kind":"noRelevantInformation","A":[]})", SummaryOutputError::Schema},
      {"repeated member", R"({"kind":"draft","A":[],"A":[]})", SummaryOutputError::Schema},
      {"sections out of order", R"({"kind":"draft","B":[],"A":)" + x + "}", SummaryOutputError::Schema},
      {"key in another case", R"({"kind":"draft","a":)" + x + R"(,"B":[]})", SummaryOutputError::Schema},
      {"kind last", R"({"A":)" + x + R"(,"B":[],"kind":"draft"})", SummaryOutputError::Schema},
      {"unknown member", R"({"kind":"draft","A":)" + x + R"(,"B":[],"C":[]})", SummaryOutputError::Schema},
      {"missing section", R"({"kind":"draft","A":)" + x + "}", SummaryOutputError::Schema},
      {"section not an array", draft(R"({"text":"x"})"), SummaryOutputError::Schema},
      {"cite before text", draft(R"([{"cite":[],"text":"x."}])"), std::nullopt},
      {"third member", draft(R"([{"cite":[],"text":"x.","note":1}])"), SummaryOutputError::Schema},
      {"two text members", draft(R"([{"text":"x.","text":"y."}])"), SummaryOutputError::Schema},
      {"cite as string", draft(R"([{"text":"x.","cite":"L1"}])"), SummaryOutputError::Schema},
      {"13 list elements", draft(x, statements(13, "")), SummaryOutputError::Bounds},
      {"12 list elements", draft(x, statements(12, "item")), std::nullopt},
      {"prose of 4,000", draft(statements(1, std::string(4000, 'a'))), std::nullopt},
      {"prose of 2,000 + 2,000", draft(statements(2, std::string(2000, 'a'))), SummaryOutputError::Bounds},
      {"list items of 512", draft(x, statements(12, std::string(512, 'b'))), std::nullopt},
      {"list item of 513", draft(x, statements(1, std::string(513, 'b'))), SummaryOutputError::Bounds},
      {"spaces without cite skipped", draft(x + "", statements(1, "   ")), std::nullopt},
      {"spaces with a label", draft(statements(1, "   ", R"(["L1"])")), SummaryOutputError::Bounds},
      {"carriage return", draft(statements(1, "a\\rb")), SummaryOutputError::Bounds},
      {"tab and line feed", draft(statements(1, "a\\tb\\nc")), std::nullopt},
      {"every section empty", draft("[]"), SummaryOutputError::Empty},
      {"only skipped elements", draft(statements(2, " ")), SummaryOutputError::Empty},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_summary_value(c.output, parse(c.output), labels(), format_ab());
    if (c.want) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), *c.want);
    } else {
      ASSERT_TRUE(result) << as_str(result.error());
      // The output is kept character for character and not written anew from the parsed value.
      EXPECT_EQ(result->generated_json, c.output);
      EXPECT_EQ(result->format, format_ab());
    }
  }
}

TEST(ValidateSummaryValue, KeepsUsableCitationsAndCountsTheRest) {
  // The first statement keeps L1 and L2. The repeated L1 is dropped, and so is L3, although it
  // names a known line, because a statement holds two sources at most. The second keeps nothing,
  // as L99 is unknown and 5 is no string.
  const std::string output = draft(R"([{"text":" a ","cite":["L1","L1","L2","L3"]},{"text":"b","cite":["L99",5]}])");
  const auto result = validate_summary_value(output, parse(output), labels(), format_ab());
  ASSERT_TRUE(result);
  // Two statements, one of them with a source, four labels dropped (the second L1, L3, L99 and 5),
  // and two of those matching no line (L99 and 5).
  EXPECT_EQ(result->counts, (EvidenceCounts{2, 1, 4, 2}));
  ASSERT_TRUE(result->document);
  // The spaces around "a" are trimmed, and the joining space is a text node of its own without a
  // mark. A statement with no usable source still carries an evidence mark, with an empty list.
  // The empty Beta section gets its heading and an empty paragraph.
  EXPECT_EQ(
      to_json_text(*result->document),
      R"({"type":"doc","content":[)"
      R"({"type":"heading","attrs":{"level":3},"content":[{"type":"text","text":"Alpha"}]},)"
      R"({"type":"paragraph","content":[)"
      R"({"type":"text","text":"a","marks":[{"type":"evidence","attrs":{"sources":[{"kind":"transcriptLine","lineId":"l1"},{"kind":"transcriptLine","lineId":"l2"}]}}]},)"
      R"({"type":"text","text":" "},)"
      R"({"type":"text","text":"b","marks":[{"type":"evidence","attrs":{"sources":[]}}]}]},)"
      R"({"type":"heading","attrs":{"level":3},"content":[{"type":"text","text":"Beta"}]},)"
      R"({"type":"paragraph"}]})");
  const auto none = validate_summary_value(R"({"kind":"noRelevantInformation"})",
                                           parse(R"({"kind":"noRelevantInformation"})"), labels(), format_ab());
  EXPECT_FALSE(none->document);
  EXPECT_EQ(none->counts, EvidenceCounts{});
}

TEST(ValidateSummaryValue, StopsKeepingSourcesAtEightyPerDraft) {
  std::vector<std::string> ids;
  for (int i = 1; i <= 90; ++i) ids.push_back("l" + std::to_string(i));
  const SourceLabels many = SourceLabels::transcript_ids(ids);
  std::string a = "[";
  // Element i cites L(2i+1) and L(2i+2), from L1 and L2 up to L89 and L90, so no label repeats and
  // each one is known.
  for (int i = 0; i < 45; ++i) {
    a += (i ? "," : "") + std::string(R"({"text":"s","cite":["L)") + std::to_string(2 * i + 1) + R"(","L)" +
         std::to_string(2 * i + 2) + R"("]})";
  }
  a += "]";
  const std::string output = draft(a);
  const auto result = validate_summary_value(output, parse(output), many, format_ab());
  ASSERT_TRUE(result);
  // The first 40 statements use up the 80 sources. The last five lose both of theirs, which gives
  // 10 dropped labels, none of them unknown.
  EXPECT_EQ(result->counts, (EvidenceCounts{45, 40, 10, 0}));
}

TEST(ValidateSummaryValue, BuildsListSections) {
  const std::string output = draft("[]", R"([{"text":"x","cite":["L2"]}])");
  const auto result = validate_summary_value(output, parse(output), labels(), format_ab());
  ASSERT_TRUE(result);
  // Index 3 is the list itself, after Alpha's heading, its empty paragraph and Beta's heading.
  EXPECT_EQ(
      to_json_text(result->document->content->at(3)),
      R"({"type":"bulletList","content":[{"type":"listItem","content":[{"type":"paragraph","content":[)"
      R"({"type":"text","text":"x","marks":[{"type":"evidence","attrs":{"sources":[{"kind":"transcriptLine","lineId":"l2"}]}}]}]}]}]})");
}

// The want holds one of three answers: monostate when there is nothing to show yet, a string with
// the document's JSON, or the error.
TEST(StreamDocumentValue, PreviewsWhatIsWrittenSoFar) {
  struct Case {
    const char* name;
    std::string value;
    std::variant<std::monostate, std::string, SummaryOutputError> want;
  };
  const std::string heading_a = R"({"type":"heading","attrs":{"level":3},"content":[{"type":"text","text":"Alpha"}]})";
  const std::string heading_b = R"({"type":"heading","attrs":{"level":3},"content":[{"type":"text","text":"Beta"}]})";
  const auto item = [](const char* t) {
    return std::string(R"({"type":"listItem","content":[{"type":"paragraph","content":[{"type":"text","text":")") + t +
           R"("}]}]})";
  };
  // A preview is more lenient about shape than the final check. A missing section is left out, and
  // an unknown one, or a kind that is not first, yields nothing instead of an error. Unusable
  // elements are skipped, yet they still count towards the twelve: thirteen empty objects are
  // refused, while eleven empty ones and "q" give a list of one item. The limits on length and
  // control characters hold as before. Statements are joined into one text node, "x y", without
  // evidence marks.
  const Case kCases[] = {
      {"only kind", R"({"kind":"draft"})", std::monostate{}},
      {"unknown section", R"({"kind":"draft","x":[]})", std::monostate{}},
      {"kind not first", R"({"text":"a","kind":"draft"})", std::monostate{}},
      {"other kind", R"({"kind":"final"})", std::monostate{}},
      {"not an object", R"([1])", std::monostate{}},
      {"repeated kind", R"({"kind":"draft","kind":"draft"})", SummaryOutputError::Schema},
      {"list only", R"({"kind":"draft","B":[{"text":"  one "},{"text":"two"}]})",
       R"({"type":"doc","content":[)" + heading_b + R"(,{"type":"bulletList","content":[)" + item("one") + "," +
           item("two") + "]}]}"},
      {"prose joined", R"({"kind":"draft","A":[{"text":"x"},{"text":"y"}]})",
       R"({"type":"doc","content":[)" + heading_a +
           R"(,{"type":"paragraph","content":[{"type":"text","text":"x y"}]}]})"},
      {"empty section shown once another has an entry", R"({"kind":"draft","A":[],"B":[{"text":"z"}]})",
       R"({"type":"doc","content":[)" + heading_a + R"(,{"type":"paragraph"},)" + heading_b +
           R"(,{"type":"bulletList","content":[)" + item("z") + "]}]}"},
      {"13 empty list elements",
       R"({"kind":"draft","B":[)" + std::string("{},{},{},{},{},{},{},{},{},{},{},{},{}") + "]}",
       SummaryOutputError::Bounds},
      {"12 list elements",
       R"({"kind":"draft","B":[)" + std::string("{},{},{},{},{},{},{},{},{},{},{},{\"text\":\"q\"}") + "]}",
       R"({"type":"doc","content":[)" + heading_b + R"(,{"type":"bulletList","content":[)" + item("q") + "]}]}"},
      {"prose of 4,000", R"({"kind":"draft","A":[{"text":")" + std::string(4000, 'a') + R"("}]})",
       R"({"type":"doc","content":[)" + heading_a + R"(,{"type":"paragraph","content":[{"type":"text","text":")" +
           std::string(4000, 'a') + R"("}]}]})"},
      {"prose of 2,000 + 2,000",
       R"({"kind":"draft","A":[{"text":")" + std::string(2000, 'a') + R"("},{"text":")" + std::string(2000, 'a') +
           R"("}]})",
       SummaryOutputError::Bounds},
      {"carriage return", R"({"kind":"draft","A":[{"text":"a\rb"}]})", SummaryOutputError::Bounds},
      {"only spaces skipped", R"({"kind":"draft","A":[{"text":"   "}]})", std::monostate{}},
      {"unusable elements skipped", R"({"kind":"draft","A":["s",3,{"text":4},{}]})", std::monostate{}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = stream_document_value(parse(c.value), format_ab());
    if (std::holds_alternative<std::monostate>(c.want)) {
      EXPECT_TRUE(std::holds_alternative<std::monostate>(result));
    } else if (const auto* error = std::get_if<SummaryOutputError>(&c.want)) {
      // Must be an ASSERT, because std::get on the next line throws if the result holds another
      // alternative.
      ASSERT_TRUE(std::holds_alternative<SummaryOutputError>(result));
      EXPECT_EQ(std::get<SummaryOutputError>(result), *error);
    } else {
      ASSERT_TRUE(std::holds_alternative<EditorNode>(result));
      EXPECT_EQ(to_json_text(std::get<EditorNode>(result)), std::get<std::string>(c.want));
    }
  }
}

}  // namespace
}  // namespace talvorin::domain::notes::summary
