// Reading note documents, their header lines, the copy flavours and the paper choice.
#include <gtest/gtest.h>

#include "document_fixtures.hpp"
#include "documents/document_clipboard.hpp"
#include "documents/document_renderer.hpp"

namespace speech::documents {
namespace {

using namespace speech::testing;

// Checks the document code inside the test process: validated_body turns JSON bytes into a header
// and a body or an error, header_lines makes display lines of that header, paper_for_locale picks
// the paper, and copy_document fills a clipboard object. Several tests are tables of cases, with
// SCOPED_TRACE naming the one that failed. nested_quotes and many_paragraphs size a document to
// land exactly on a limit or one past it: nested_quotes(12) starts from one empty quote and wraps
// it 11 times.
json nested_quotes(int depth) {
  json inner = node("blockquote");
  for (int i = 0; i < depth - 1; ++i) inner = node("blockquote", json::array({inner}));
  return inner;
}

// For 1,024 nodes, the 1,023 below the root become 511 paragraphs with text (1,022 nodes), and the
// odd one left over becomes an empty paragraph. For 1,025 there are 512 paragraphs and nothing
// left over.
json many_paragraphs(int nodes) {
  // Each paragraph with its text is two nodes; the root is one more.
  json content = json::array();
  for (int i = 0; i < (nodes - 1) / 2; ++i) content.push_back(paragraph("p"));
  if ((nodes - 1) % 2) content.push_back(node("paragraph"));
  return content;
}

TEST(DocumentInput, RefusesWhatTheRendererCannotShow) {
  struct Case {
    const char* name;
    json document;
    bool accepted;
  };
  json header_with = note_header();
  header_with["assistantSourceNoteVersion"] = 0;
  // Either key alone describes a valid note, as the header and copy tests show; it is the pair
  // that is refused.
  json both = note_header();
  both["assistantSourceNoteVersion"] = 2;
  both["finalised"] = {{"version", 1}, {"date", "2026-03-12T10:00:00Z"}};
  json recap_lower = note_header();
  recap_lower["sourceKind"] = "clinicianRecap";
  json recap = note_header();
  recap["sourceKind"] = "ClinicianRecap";
  json long_line = note_header();
  // "Client: " and " · C-104" are 8 characters each.
  long_line["personName"] = std::string(2048 - 16, 'x');
  // One character more than long_line, which brings the client line to 2,049.
  json too_long_line = long_line;
  too_long_line["personName"] = long_line["personName"].get<std::string>() + "x";
  json negative = note_header();
  negative["durationSeconds"] = -1;
  json missing = note_header();
  missing.erase("reference");
  // The note builder writes a doc root, so the type is overwritten afterwards.
  json wrapped_root = note(json::array());
  wrapped_root["document"]["type"] = "paragraph";
  // The first item takes the largest 64-bit integer itself; the second would need one more, which
  // does not fit.
  json huge_start = note(json::array({{{"type", "orderedList"},
                                       {"attrs", {{"start", std::numeric_limits<std::int64_t>::max()}}},
                                       {"content", json::array({node("listItem"), node("listItem")})}}}));
  const Case cases[] = {
      {"a plain note", note(json::array({paragraph("Mood improved.")})), true},
      {"a root that is not doc", wrapped_root, false},
      {"an evidence mark",
       note(json::array({node("paragraph", json::array({text("x", json::array({{{"type", "evidence"}}}))}))})), false},
      {"bold and italic marks",
       note(json::array(
           {node("paragraph", json::array({text("x", json::array({{{"type", "bold"}}, {{"type", "italic"}}}))}))})),
       true},
      {"8,000 characters", note(json::array({node("paragraph", json::array({text(std::string(8000, 'a'))}))})), true},
      {"8,001 characters", note(json::array({node("paragraph", json::array({text(std::string(8001, 'a'))}))})), false},
      {"8,000 characters of two code points each", note(json::array({node("paragraph", json::array({text([] {
                                                                            // A letter followed by a combining accent, 8,000
                                                                            // times, is 16,000 code points and 24,000 bytes, yet
                                                                            // it is accepted. The limit therefore counts an
                                                                            // accented letter as one character, whatever its
                                                                            // code points or bytes.
                                                                            std::string s;
                                                                            for (int i = 0; i < 8000; ++i)
                                                                              s += "e\u0301";
                                                                            return s;
                                                                          }())}))})),
       true},
      {"12 levels below the root", note(json::array({nested_quotes(12)})), true},
      {"13 levels below the root", note(json::array({nested_quotes(13)})), false},
      {"1,024 nodes", note(many_paragraphs(1024)), true},
      {"1,025 nodes", note(many_paragraphs(1025)), false},
      {"an unknown node kind", note(json::array({node("image")})), false},
      {"a text node without text", note(json::array({node("paragraph", json::array({{{"type", "text"}}}))})), false},
      {"assistant version 0", note(json::array(), header_with), false},
      {"assistant version with a finalisation", note(json::array(), both), false},
      {"source kind in lower camel case", note(json::array(), recap_lower), false},
      {"source kind ClinicianRecap", note(json::array(), recap), true},
      {"a header line of 2,048 characters", note(json::array(), long_line), true},
      {"a header line of 2,049 characters", note(json::array(), too_long_line), false},
      {"a negative duration", note(json::array(), negative), false},
      {"a missing header key", note(json::array(), missing), false},
      {"list numbers past the largest integer", huge_start, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = validated_body(json_bytes(c.document));
    EXPECT_EQ(result.has_value(), c.accepted);
    // error() may be read just when there is no value, so a document accepted by mistake is
    // reported by the check above and goes no further.
    if (!c.accepted && !result) {
      EXPECT_EQ(result.error(), DocumentRenderError::InvalidDocument);
    }
  }
  EXPECT_FALSE(validated_body({}));
  EXPECT_FALSE(validated_body(json_bytes("not json")));
}

TEST(DocumentInput, ConvertsListsTasksAndBreaks) {
  // Numbering follows the start attribute: 3 gives 3. and 4., no attribute gives 1., and an
  // explicit 0 is kept as 0. A task without a checked attribute counts as open.
  json doc = note(json::array({
      {{"type", "orderedList"},
       {"attrs", {{"start", 3}}},
       {"content", json::array({node("listItem", json::array({paragraph("a")})),
                                node("listItem", json::array({paragraph("b")}))})}},
      node("orderedList", json::array({node("listItem", json::array({paragraph("c")}))})),
      {{"type", "orderedList"},
       {"attrs", {{"start", 0}}},
       {"content", json::array({node("listItem", json::array({paragraph("z")}))})}},
      node("bulletList", json::array({node("listItem", json::array({paragraph("d")}))})),
      node("taskList",
           json::array(
               {{{"type", "taskItem"}, {"attrs", {{"checked", true}}}, {"content", json::array({paragraph("e")})}},
                {{"type", "taskItem"}, {"attrs", {{"checked", false}}}, {"content", json::array({paragraph("f")})}},
                node("taskItem", json::array({paragraph("g")}))})),
      node("heading", json::array({text("H")})),
      node("paragraph", json::array({text("x"), {{"type", "hardBreak"}}, text("y")})),
      node("blockquote", json::array({paragraph("q")})),
  }));
  auto result = validated_body(json_bytes(doc));
  ASSERT_TRUE(result);
  // Blocks end with a newline and a hard break is a newline within one, so x and y land on
  // separate lines. The quote gets no marker in plain text.
  EXPECT_EQ(result->body.plain(), "3. a\n4. b\n1. c\n0. z\n\u2022 d\n[x] e\n[ ] f\n[ ] g\nH\nx\ny\nq\n");
  const auto& runs = result->body.runs();
  // Plain text has lost the styles, so the heading flag is looked up on the text run itself.
  const auto heading = std::ranges::find_if(runs, [](const TextRun& r) { return r.text.starts_with("H"); });
  ASSERT_NE(heading, runs.end());
  EXPECT_TRUE(heading->style.heading);
}

// The complete list of lines is compared, so an extra or missing line fails too. Minutes are whole
// and rounded down: 3,000 seconds give 50 min and 59 give 0 min, while a duration of exactly 0
// drops the part from the line. An assistant document swaps the clinician, client and session
// lines for three of its own.
TEST(DocumentHeader, ShowsTheSessionAndTheNoteState) {
  struct Case {
    const char* name;
    json changes;
    std::vector<std::string> lines;
  };
  const std::string a = "Dr Ana Reyes \u00b7 Clinical psychologist";
  const std::string b = "Client: Sam Okafor \u00b7 C-104";
  // The finalisation date is cut to 40 characters: the German date with its trailing space takes
  // 26, the umlaut counting as one, which leaves room for 14 of the 40 x characters.
  const Case cases[] = {
      {"a draft of 50 minutes",
       json::object(),
       {a, b, "12 March 2026 \u00b7 Individual \u00b7 50 min \u00b7 SOAP", "Draft \u2014 not finalised"}},
      {"59 seconds and no reference",
       {{"durationSeconds", 59}, {"reference", ""}},
       {a, "Client: Sam Okafor", "12 March 2026 \u00b7 Individual \u00b7 0 min \u00b7 SOAP",
        "Draft \u2014 not finalised"}},
      {"no duration, finalised",
       {{"durationSeconds", 0}, {"finalised", {{"version", 3}, {"date", "12 March 2026"}}}},
       {a, b, "12 March 2026 \u00b7 Individual \u00b7 SOAP", "Finalised v3 \u00b7 12 March 2026"}},
      // The desktop writes the day in full in its locale; a longer text keeps to one line.
      {"a finalisation date in full, and one too long",
       {{"finalised", {{"version", 2}, {"date", "Donnerstag, 12. M\u00e4rz 2026 " + std::string(40, 'x')}}}},
       {a, b, "12 March 2026 \u00b7 Individual \u00b7 50 min \u00b7 SOAP",
        "Finalised v2 \u00b7 Donnerstag, 12. M\u00e4rz 2026 " + std::string(14, 'x')}},
      {"a short finalisation date",
       {{"finalised", {{"version", 1}, {"date", "2026"}}}},
       {a, b, "12 March 2026 \u00b7 Individual \u00b7 50 min \u00b7 SOAP", "Finalised v1 \u00b7 2026"}},
      {"an assistant document",
       {{"assistantSourceNoteVersion", 4}},
       {"SOAP", "Draft \u2014 review before sharing", "Source note version 4"}},
      {"a label starting with a non-ASCII letter",
       {{"personLabel", "élève"}},
       {a, "Élève: Sam Okafor \u00b7 C-104", "12 March 2026 \u00b7 Individual \u00b7 50 min \u00b7 SOAP",
        "Draft \u2014 not finalised"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json header = note_header();
    // update replaces whole top-level keys, so an empty object leaves the standard header as it
    // is.
    header.update(c.changes);
    auto result = validated_body(json_bytes(note(json::array(), header)));
    ASSERT_TRUE(result);
    EXPECT_EQ(header_lines(result->header), c.lines);
  }
}

// The territory is matched in capitals, so en_us falls back to A4. What follows it, such as .UTF-8
// or @euro, makes no difference, and a locale without a territory gets A4.
TEST(DocumentPaperChoice, LetterOnlyForUsAndCanada) {
  struct Case {
    const char* locale;
    DocumentPaper paper;
  };
  const Case cases[] = {{"en_US.UTF-8", DocumentPaper::Letter},
                        {"fr_CA", DocumentPaper::Letter},
                        {"es_US@euro", DocumentPaper::Letter},
                        {"en_GB.UTF-8", DocumentPaper::A4},
                        {"en_us.UTF-8", DocumentPaper::A4},
                        {"C", DocumentPaper::A4},
                        {"en", DocumentPaper::A4},
                        {"", DocumentPaper::A4}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locale);
    EXPECT_EQ(paper_for_locale(c.locale), c.paper);
  }
}

struct CopyResult {
  bool ok = false;
  DocumentClipboardContents contents;
};

CopyResult copy(const json& document, bool formatted) {
  ReplyClipboard clipboard;
  CopyResult result;
  result.ok = copy_document(json_bytes(document), formatted, clipboard).has_value();
  // With nothing written, contents keeps its defaults, which is what RefusalsWriteNothing looks
  // at.
  if (clipboard.written()) result.contents = *clipboard.written();
  return result;
}

// The banner is followed by a blank line and then the body. Trimming takes off the newline that
// ends the body and, for an empty draft, the blank line as well, which leaves just the banner. A
// finalised note has no banner, so an empty one copies as an empty string.
TEST(DocumentCopy, PlainTextCarriesTheDraftBannerAndIsTrimmed) {
  json finalised = note_header();
  finalised["finalised"] = {{"version", 2}, {"date", "2026-03-12"}};
  json assistant = note_header();
  assistant["assistantSourceNoteVersion"] = 2;
  struct Case {
    const char* name;
    json document;
    std::string plain;
  };
  const Case cases[] = {
      {"a draft", note(json::array({paragraph("Slept better.")})), "Draft \u2014 not finalised\n\nSlept better."},
      {"a finalised note", note(json::array({paragraph("Slept better.")}), finalised), "Slept better."},
      {"an assistant document", note(json::array({paragraph("Dear GP,")}), assistant),
       "Draft \u2014 review before sharing\n\nDear GP,"},
      {"an empty finalised note", note(json::array(), finalised), ""},
      {"an empty draft", note(json::array()), "Draft \u2014 not finalised"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CopyResult plain = copy(c.document, false);
    ASSERT_TRUE(plain.ok);
    EXPECT_EQ(plain.contents.plain_text, c.plain);
    EXPECT_FALSE(plain.contents.html);
  }
}

// One document goes out in two forms: the plain text keeps the less-than sign and the ampersand as
// they are and loses the bold, while the HTML escapes them and opens a new span where the weight
// changes.
TEST(DocumentCopy, FormattedCopyAddsHtmlOfTheWholeText) {
  CopyResult formatted =
      copy(note(json::array(
               {node("heading", json::array({text("Plan")})),
                node("paragraph", json::array({text("a < b & "), text("firm", json::array({{{"type", "bold"}}}))}))})),
           true);
  ASSERT_TRUE(formatted.ok);
  EXPECT_EQ(formatted.contents.plain_text, "Draft \u2014 not finalised\n\nPlan\na < b & firm");
  ASSERT_TRUE(formatted.contents.html);
  const std::string& html = *formatted.contents.html;
  EXPECT_NE(html.find("<meta charset=\"UTF-8\">"), std::string::npos);
  // The blank line after the banner becomes a paragraph of its own that holds a line break.
  EXPECT_NE(
      html.find("Draft \u2014 not finalised</span></p>\n<p style=\"margin: 0 0 6pt 0; line-height: 1.2\"><br></p>"),
      std::string::npos);
  EXPECT_NE(html.find("font-size: 13pt; font-weight: 600; color: #000000\">Plan</span></p>"), std::string::npos);
  EXPECT_NE(
      html.find("a &lt; b &amp; </span><span style=\"font-family: sans-serif; font-size: 11.5pt; font-weight: 600;"),
      std::string::npos);
  // The last paragraph stays in the HTML although the plain text is trimmed.
  EXPECT_NE(html.find("firm</span></p>\n</body>"), std::string::npos);
}

// The unknown node makes the copy fail, and the empty text shows that not even the draft banner
// was written.
TEST(DocumentCopy, RefusalsWriteNothing) {
  CopyResult refused = copy(note(json::array({node("image")})), true);
  EXPECT_FALSE(refused.ok);
  EXPECT_TRUE(refused.contents.plain_text.empty());
}

}  // namespace
}  // namespace speech::documents
