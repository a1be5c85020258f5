// What the generated files of a client export hold: the note Markdown, the README, the
// plain-text transcript, folder-safe names and the generation receipt without learned text.
#include <gtest/gtest.h>

#include "services/client_export/contents.hpp"
#include "services/client_export/markdown.hpp"

namespace talvorin::services::client_export {
namespace {

using domain::notes::summary::EditorMark;
using domain::notes::summary::EditorNode;
using domain::notes::summary::NodeKind;
using Nodes = std::vector<EditorNode>;

// An empty list of marks is passed on as no list at all, so a plain text node is built without
// marks and not with an empty set of them.
EditorNode text(std::string value, std::vector<EditorMark> marks = {}) {
  return EditorNode::text_node(std::move(value), marks.empty() ? std::nullopt : std::optional(std::move(marks)));
}
EditorNode para(Nodes children) { return EditorNode::paragraph(std::move(children)); }
EditorNode item(Nodes children) { return EditorNode::container(NodeKind::ListItem, std::move(children)); }

// Every header value is fixed, which lets the cases compare against one constant prefix. Finalised
// is the only header part that varies: the default adds version 2 and its time, and with them one
// more line in the rendered header.
domain::notes::NoteDocument note(Nodes body, bool finalised = true) {
  domain::notes::NoteDocument doc;
  doc.header.clinician = {"Dr Ana Reyes", "Psychotherapist"};
  doc.header.person_label = "client";
  doc.header.person_name = "Sam Okafor";
  doc.header.reference = "CL-001";
  doc.header.session_date = "2026-03-12";
  doc.header.session_type = domain::session::SessionType::FollowUp;
  doc.header.format_name = "SOAP";
  if (finalised) doc.header.finalised = domain::notes::DocumentFinalisation{2, "2026-03-13T09:00:00Z"};
  doc.document = EditorNode::doc(std::move(body));
  return doc;
}

// The whole output for a note that has no body and is not finalised. The format name becomes the
// title, and hyphens in the reference, the date and the session type come out escaped, while the
// middle dot and the colon stay as they are.
constexpr std::string_view kHeader =
    "# SOAP\n\nDr Ana Reyes \u00B7 Psychotherapist\n\nclient: Sam Okafor\n\nReference: CL\\-001\n\n"
    "2026\\-03\\-12 \u00B7 Follow\\-up\n\n";

TEST(NoteMarkdown, HeaderAndBlocks) {
  EXPECT_EQ(markdown::render(note({}, false)), kHeader);
  // The finalised line follows the session line and still comes before the body. Its timestamp is
  // escaped like other text: the hyphens gain a backslash and the colons do not.
  EXPECT_EQ(markdown::render(note({})), std::string(kHeader) + "Finalised v2 \u00B7 2026\\-03\\-13T09:00:00Z\n\n");

  struct Case {
    const char* name;
    Nodes body;
    std::string expected;
  };
  const EditorMark bold = EditorMark::bold(), italic = EditorMark::italic();
  // An evidence mark ties text to a transcript line. The "marks" case expects " cited" back
  // without any decoration, so the tie must leave nothing in the Markdown.
  const EditorMark cited = EditorMark::evidence({domain::notes::EvidenceSource::transcript_line("l1")});
  // Bold is written outside italic whatever the order of the marks: {italic, bold} gives
  // **_both_**. Later lines of a list item are indented by the width of its marker, two for "- "
  // and four for "10. ", and the blank line between two paragraphs carries that indent too. A list
  // keeps its given start, even 0 or -2, and counts from 1 when it has no attributes. An empty
  // paragraph still ends with two newlines, an empty quote with one.
  const std::vector<Case> cases{
      {"heading", {EditorNode::heading(3, Nodes{text("Plan")})}, "### Plan\n\n"},
      {"marks",
       {para({text("a_b*c", {bold}), text(" "), text("both", {italic, bold}), text(" cited", {cited})})},
       "**a\\_b\\*c** **_both_** cited\n\n"},
      {"entities and break",
       {para({text("<x> & y"), EditorNode::hard_break(), text("(ok) \"q\" 1.")})},
       "&lt;x&gt; &amp; y  \n(ok) \"q\" 1\\.\n\n"},
      {"empty paragraph", {EditorNode::paragraph()}, "\n\n"},
      {"bullets",
       {EditorNode::container(NodeKind::BulletList, {item({para({text("one")})}), item({para({text("two")})})})},
       "- one\n- two\n\n"},
      {"ordered from 0",
       {EditorNode::ordered_list(domain::notes::summary::OrderedAttributes{0, std::nullopt},
                                 {item({para({text("a")})}), item({para({text("b")})})})},
       "0. a\n1. b\n\n"},
      {"ordered from -2",
       {EditorNode::ordered_list(domain::notes::summary::OrderedAttributes{-2, std::nullopt},
                                 {item({para({text("a")})})})},
       "-2. a\n\n"},
      {"ordered without attributes", {EditorNode::ordered_list(std::nullopt, {item({para({text("a")})})})}, "1. a\n\n"},
      {"two paragraphs in an item",
       {EditorNode::container(NodeKind::BulletList, {item({para({text("first")}), para({text("second")})})})},
       "- first\n  \n  second\n\n"},
      {"ten items indent by four",
       {EditorNode::ordered_list(domain::notes::summary::OrderedAttributes{10, std::nullopt},
                                 {item({para({text("x")}), para({text("y")})})})},
       "10. x\n    \n    y\n\n"},
      {"tasks",
       {EditorNode::container(NodeKind::TaskList, {EditorNode::task_item(true, {para({text("done")})}),
                                                   EditorNode::task_item(false, {para({text("open")})})})},
       "- [x] done\n- [ ] open\n\n"},
      {"quote",
       {EditorNode::container(NodeKind::Blockquote, {para({text("one")}), para({text("two")})})},
       "> one\n> \n> two\n\n"},
      {"empty quote", {EditorNode::container(NodeKind::Blockquote, {})}, "\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Rendered unfinalised, so that the expected text is exactly the constant header followed by
    // the case's own block.
    EXPECT_EQ(markdown::render(note(c.body, false)), std::string(kHeader) + c.expected);
  }
}

TEST(ExportContents, ReadmeIsTheFixedSixteenLines) {
  // Counting newlines equals counting lines here because the text also ends with one, which the
  // last check of this test confirms.
  EXPECT_EQ(std::count(kReadme.begin(), kReadme.end(), '\n'), 16);
  EXPECT_TRUE(kReadme.starts_with("Talvorin client records\n\nThis export is not encrypted. Store it securely.\n\n"));
  EXPECT_TRUE(kReadme.ends_with("revision; they do not assert that today's edited source is unchanged.\n"));
}

TEST(ExportContents, SafeComponents) {
  // Characters that are not allowed are dropped and not replaced, so "a/b\c:d" closes up to
  // "abcd". Spaces at the ends go, inner spaces, hyphens and underscores stay, and letters and
  // numbers of other scripts pass. When nothing is left, as with "  /../  ", the name falls back
  // to "Client", so a component is never empty or a step to the parent folder. Seventy letters are
  // cut to fifty.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"Ana María O'Neil", "Ana María ONeil"},
      {"  /../  ", "Client"},
      {"", "Client"},
      {"a/b\\c:d", "abcd"},
      {" Sam - 2_x ", "Sam - 2_x"},
      {"Zoë ١٢ Ⅻ ½", "Zoë ١٢ Ⅻ ½"},
      {std::string(70, 'x'), std::string(50, 'x')},
      {"2026-01-01", "2026-01-01"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(safe_component(in), out) << in;
}

TEST(ExportContents, TranscriptTextNamesSpeakersOrLeavesThemUnassigned) {
  domain::session::SessionRecord session;
  session.type = domain::session::SessionType::CheckIn;
  session.date = "2026-02-01";
  // The role is unassigned but the name is set, and the name is what the transcript prints.
  // "Unassigned speaker" depends on whether the line's speaker id is found, not on this role.
  session.speakers = {{"s1", "Dr Reyes", domain::session::SpeakerRole::Unassigned, std::nullopt}};
  std::vector<domain::session::TranscriptLineRecord> lines(2);
  lines[0].time = "00:01";
  lines[0].speaker = "s1";
  lines[0].text = "Hello.";
  lines[1].time = "1:00:02";
  // No speaker of the session has this id, so the line takes the fallback label and the unknown id
  // is not printed.
  lines[1].speaker = "s9";
  lines[1].text = "Hi.";
  EXPECT_EQ(transcript_text(session, lines),
            "Talvorin transcript\nCheck-in \u00B7 2026-02-01\n\n[00:01] Dr Reyes: Hello.\n\n"
            "[1:00:02] Unassigned speaker: Hi.\n\n");
  // The same first line is rendered again with the speaker list empty: its id no longer resolves,
  // and the label changes while time and text stay the same.
  session.speakers.clear();
  EXPECT_EQ(transcript_text(session, {lines[0]}),
            "Talvorin transcript\nCheck-in \u00B7 2026-02-01\n\n[00:01] Unassigned speaker: Hello.\n\n");
}

TEST(ExportContents, GenerationReceiptCountsLearnedExamplesWithoutTheirText) {
  // A missing provenance is not an error: the call succeeds and its value is JSON null.
  EXPECT_TRUE(generation_for_export(std::nullopt).value().is_null());
  domain::notes::summary::SummaryProvenance provenance;
  provenance.model_id = "m";
  // The two ids differ in their last digit alone, so they are two separate examples and the
  // expected count is 2.
  provenance.learning.examples = {{"11111111-2222-4333-8444-555555555555", 1, "plan", std::string(64, 'e')},
                                  {"11111111-2222-4333-8444-555555555556", 1, "plan", std::string(64, 'e')}};
  const auto value = generation_for_export(provenance).value();
  EXPECT_EQ(value["modelId"], "m");
  // The list must be gone as a key, not merely emptied; the count beside it is what remains of the
  // examples.
  EXPECT_FALSE(value["learning"].contains("examples"));
  EXPECT_EQ(value["learning"]["exampleCount"], 2);
}

}  // namespace
}  // namespace talvorin::services::client_export
