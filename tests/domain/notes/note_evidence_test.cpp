/*
 * Follows the citations of a note from their JSON form to the views that show them. Sources are
 * read and checked, given the labels that stand for them, and collected from the evidence marks of
 * a document. An edited note may then cite only source lists that its draft already has, and an
 * export drops the marks altogether. The later tests cover the requests for looking up sources,
 * where reading the JSON and validating its values are separate steps with separate errors, and
 * the JSON written for counts and views.
 */
#include "domain/notes/note_evidence.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "domain/notes/notes_inputs.hpp"
#include "domain/notes/summary_output.hpp"

namespace talvorin::domain::notes {
namespace {

using notes::summary::EditorMark;
using json = nlohmann::json;

const EvidenceSource kA = EvidenceSource::transcript_line("a");
const EvidenceSource kB = EvidenceSource::transcript_line("b");
constexpr const char* kSession = "0f8fad5b-d9cb-469f-a165-70867728950e";

// The evidence mark goes after the marks passed in, so the bold mark in the export test comes
// before it.
EditorNode cited(std::string text, std::vector<EvidenceSource> sources, std::vector<EditorMark> more = {}) {
  more.push_back(EditorMark::evidence(std::move(sources)));
  return EditorNode::paragraph(std::vector<EditorNode>{EditorNode::text_node(std::move(text), std::move(more))});
}

TEST(EvidenceSourceRecord, ReadsWritesAndChecksWellFormedness) {
  struct Case {
    const char* json;
    bool reads;
    bool well_formed;
  };
  // Reading and well-formedness are two stages. Index 8000 is readable but out of range, while
  // 4294967296, which is 2 to the power of 32, does not even fit the number type and is refused on
  // reading. Members may come in either order or as an array, but an extra member is refused. The
  // two long ids lie on either side of the length limit.
  const Case kCases[] = {
      {R"({"kind":"recapSentence","index":7999})", true, true},
      {R"({"kind":"recapSentence","index":8000})", true, false},
      {R"({"index":3,"kind":"recapSentence"})", true, true},
      {R"(["recapSentence",3])", true, true},
      {R"({"kind":"transcriptLine","lineId":""})", true, false},
      {R"({"kind":"transcriptLine","lineId":" a"})", true, false},
      {R"({"kind":"transcriptLine","lineId":"a\tb"})", true, false},
      {R"({"kind":"transcriptLine","lineId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})", true,
       true},
      {R"({"kind":"transcriptLine","lineId":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})",
       true, false},
      {R"({"kind":"transcriptLine","lineId":"a","text":"x"})", false, false},
      {R"({"kind":"transcriptLine"})", false, false},
      {R"({"kind":"recap","index":1})", false, false},
      {R"({"kind":"TranscriptLine","lineId":"a"})", false, false},
      {R"({"kind":"recapSentence","index":4294967296})", false, false},
      {R"({"kind":"recapSentence","index":-1})", false, false},
      {R"({"kind":"recapSentence","index":1.5})", false, false},
      {R"({"lineId":"a"})", false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.json);
    const auto source = evidence_source_from_json(json::parse(c.json));
    ASSERT_EQ(source.has_value(), c.reads);
    // A source that was not read leaves nothing more to compare, so the third column has no effect
    // in those rows.
    if (!source) continue;
    EXPECT_EQ(source->is_well_formed(), c.well_formed);
    const std::string text = to_json_text(*source);
    // There are two writers, and they must produce the same bytes. The round trip below must hold
    // for badly formed sources too, because reading does not judge the values.
    EXPECT_EQ(text, to_json(*source).dump());
    EXPECT_EQ(evidence_source_from_json(json::parse(text)), source);
  }
}

TEST(SourceLabels, NumbersLinesAndRecapSentences) {
  const auto recap = SourceLabels::recap(3);
  ASSERT_EQ(recap.labels.size(), 3u);
  // Labels count from one and indexes from zero, so R3 stands for index 2.
  EXPECT_EQ(*recap.find("R1"), EvidenceSource::recap_sentence(0));
  EXPECT_EQ(*recap.find("R3"), EvidenceSource::recap_sentence(2));
  EXPECT_EQ(recap.find("R4"), nullptr);
  const auto long_recap = SourceLabels::recap(9000);
  // The cap matches the highest well-formed index: R8000 stands for index 7999, and longer recaps
  // simply get no further labels.
  EXPECT_EQ(long_recap.labels.size(), 8000u);
  EXPECT_NE(long_recap.find("R8000"), nullptr);
  EXPECT_EQ(long_recap.find("R8001"), nullptr);

  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back("id" + std::to_string(i));
  const auto lines = SourceLabels::transcript_ids(ids);
  EXPECT_EQ(lines.labels.begin()->first, "L1");
  // Labels are ordered as text, so L10 follows L1 directly. Walking through them does not give the
  // order of the lines.
  EXPECT_EQ(std::next(lines.labels.begin())->first, "L10");
  EXPECT_EQ(*lines.find("L12"), EvidenceSource::transcript_line("id11"));
  // The lookup takes the exact label and does not read the number, so a leading zero finds
  // nothing.
  EXPECT_EQ(lines.find("L01"), nullptr);
}

TEST(DocumentSources, CollectsDistinctListsAndSources) {
  const EditorNode doc = EditorNode::doc({cited("x", {kA}), cited("y", {kA}), cited("z", {kA, kB})});
  // The three paragraphs carry the lists (a), (a) and (a, b), which makes two different lists
  // built from two different sources.
  EXPECT_EQ(document_source_lists(doc).size(), 2u);
  EXPECT_EQ(document_sources(doc).size(), 2u);
  EXPECT_TRUE(document_sources(EditorNode::doc({notes::summary::paragraph("x")})).empty());
}

TEST(EditedSources, AllowOnlyTheDraftsOwnLists) {
  const EditorNode draft = EditorNode::doc({cited("x", {kA}), cited("y", {kA, kB})});
  struct Case {
    const char* name;
    EditorNode edited;
    bool accepted;
  };
  // A list is compared as a whole, with its order. The draft cites b only together with a, so b
  // alone is refused although the draft knows that source. Dropping citations or moving a
  // paragraph brings in no new list and is accepted.
  const Case kCases[] = {
      {"keeps only (a, b)", EditorNode::doc({cited("y", {kA, kB})}), true},
      {"adds (b) alone", EditorNode::doc({cited("x", {kA}), cited("y", {kB})}), false},
      {"reorders (a, b)", EditorNode::doc({cited("y", {kB, kA})}), false},
      {"removes every citation", EditorNode::doc({notes::summary::paragraph("x y")}), true},
      {"moves a statement with its citation", EditorNode::doc({cited("y", {kA, kB}), cited("x", {kA})}), true},
      {"invalid edited document", EditorNode::doc({EditorNode::text_node("x")}), false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = validate_edited_sources(c.edited, draft);
    EXPECT_EQ(result.has_value(), c.accepted);
  }
  EXPECT_EQ(validate_edited_sources(EditorNode::doc({cited("y", {kB})}), draft).error().message(),
            "The note contains a source that does not belong to this draft.");
  // A draft that is itself invalid gets its own message, so the edited note is not blamed for it.
  EXPECT_EQ(validate_edited_sources(EditorNode::doc(), EditorNode::doc({EditorNode::text_node("x")})).error().message(),
            "The draft contains unsupported formatting or is too large.");
}

TEST(StripReviewMetadata, KeepsBoldAndItalicInOrder) {
  EditorNode doc = EditorNode::doc(
      {cited("x", {kA}, {EditorMark::bold()}),
       EditorNode::paragraph(std::vector<EditorNode>{
           EditorNode::text_node("y", std::vector<EditorMark>{EditorMark::terminology_review("a", "b")}),
           EditorNode::text_node("z", std::vector<EditorMark>{}),
           EditorNode::text_node(
               "w", std::vector<EditorMark>{EditorMark::bold(), EditorMark::evidence({kA}), EditorMark::italic()})})});
  // Evidence and review marks go, and the others keep their order. The neighbours y and z then
  // have the same marks but stay separate nodes, and an empty list of marks is not written.
  strip_review_metadata_for_export(doc);
  EXPECT_EQ(
      notes::summary::to_json_text(doc),
      R"({"type":"doc","content":[{"type":"paragraph","content":[{"type":"text","text":"x","marks":[{"type":"bold"}]}]},)"
      R"({"type":"paragraph","content":[{"type":"text","text":"y"},{"type":"text","text":"z"},)"
      R"({"type":"text","text":"w","marks":[{"type":"bold"},{"type":"italic"}]}]}]})");
}

// Both arguments are pasted in as raw JSON. The extra text must begin with a comma, since it
// follows the groups directly.
std::string batch(const std::string& groups, const std::string& extra = "") {
  return std::string(R"({"sessionId":")") + kSession + R"(","sourceRevision":0,"groups":)" + groups + extra + "}";
}

TEST(NoteSourcesBatchInput, ChecksTheGroups) {
  const std::string a = R"({"kind":"transcriptLine","lineId":"a"})";
  const std::string b = R"({"kind":"transcriptLine","lineId":"b"})";
  std::string eighty = "[", eighty_one;
  for (int i = 0; i < 80; ++i) {
    eighty += (i ? "," : "") + std::string(R"([{"kind":"recapSentence","index":)") + std::to_string(i) + "}]";
  }
  // This copy has to be made before the closing bracket is added to the shorter list, so that one
  // more group can follow the eighty.
  eighty_one = eighty + R"(,[{"kind":"recapSentence","index":99}]])";
  eighty += "]";
  // Two groups with the same sources in a different order count as different, but an exact repeat
  // of a group is refused, and so is a source repeated inside one group. A null version means none
  // was given, while zero is an invalid number.
  const std::pair<std::string, bool> kCases[] = {
      {batch(eighty), true},
      {batch(eighty_one), false},
      {batch("[]"), false},
      {batch("[[" + a + "," + b + "],[" + b + "," + a + "]]"), true},
      {batch("[[" + a + "," + b + "," + a + "]]"), false},
      {batch("[[" + a + "," + a + "]]"), false},
      {batch("[[]]"), false},
      {batch("[[" + a + "],[" + a + "]]"), false},
      {batch("[[" + a + "]]", R"(,"version":0)"), false},
      {batch("[[" + a + "]]", R"(,"version":null)"), true},
      {batch("[[" + a + R"(],[{"kind":"transcriptLine","lineId":""}]])"), false},
  };
  for (const auto& [text, ok] : kCases) {
    SCOPED_TRACE(text);
    const auto input = NoteSourcesBatchInput::from_json(json::parse(text));
    // Every row must be readable, so a refusal in this table can come only from validate.
    ASSERT_TRUE(input) << input.error();
    const auto result = input->validate();
    EXPECT_EQ(result.has_value(), ok);
    if (!result) {
      EXPECT_EQ(result.error().message(), "Choose a sentence in this note to see its sources.");
    }
  }
  auto bad_session = *NoteSourcesBatchInput::from_json(json::parse(batch("[[" + a + "]]")));
  bad_session.session_id = "x";
  // A bad session id has a message of its own and is not reported as a wrong choice of sentence.
  EXPECT_EQ(bad_session.validate().error().message(), "Session ID is not a valid identifier.");
  bad_session = *NoteSourcesBatchInput::from_json(json::parse(batch("[[" + a + "]]")));
  bad_session.source_revision = -1;
  EXPECT_FALSE(bad_session.validate());
  // An unknown member already fails on reading, before validate could object to the empty groups.
  EXPECT_FALSE(NoteSourcesBatchInput::from_json(json::parse(batch("[]", R"(,"extra":1)"))));
}

TEST(NoteSourceContextInput, ChecksTheLine) {
  const auto read = [](const std::string& body) { return NoteSourceContextInput::from_json(json::parse(body)); };
  const std::string head = std::string(R"({"sessionId":")") + kSession + R"(",)";
  EXPECT_TRUE(read(head + R"("sourceRevision":0,"lineId":"l1"})")->validate());
  // The space at the end of the line id is the only fault here. Ids are refused rather than
  // trimmed.
  EXPECT_EQ(read(head + R"("sourceRevision":0,"lineId":"l1 "})")->validate().error().message(),
            "Choose a sentence in this note to see its context.");
  EXPECT_FALSE(read(head + R"("sourceRevision":-1,"lineId":"l1"})")->validate());
  EXPECT_FALSE(read(head + R"("version":0,"sourceRevision":0,"lineId":"l1"})")->validate());
  EXPECT_EQ(read(R"({"sessionId":"x","sourceRevision":0,"lineId":"l1"})")->validate().error().message(),
            "Session ID is not a valid identifier.");
}

TEST(EvidenceCounts, LeavesOutZeroUnknownCitations) {
  // A count of zero unknown citations is left out of the JSON, and the reader accepts its absence.
  // The other three members are required, also in the array form, which therefore has three or
  // four entries.
  EXPECT_EQ((EvidenceCounts{3, 2, 0, 0}.to_json().dump()),
            R"({"statements":3,"citedStatements":2,"droppedCitations":0})");
  EXPECT_EQ((EvidenceCounts{3, 2, 1, 1}.to_json().dump()),
            R"({"statements":3,"citedStatements":2,"droppedCitations":1,"unknownCitations":1})");
  const std::pair<const char*, bool> kReads[] = {
      {R"({"statements":3,"citedStatements":2,"droppedCitations":0})", true},
      {R"({"statements":3,"citedStatements":2})", false},
      {R"({"statements":3,"citedStatements":2,"droppedCitations":0,"x":1})", false},
      {"[3,2,0]", true},
      {"[3,2,0,1]", true},
      {"[3,2]", false},
  };
  for (const auto& [text, ok] : kReads) {
    SCOPED_TRACE(text);
    const auto counts = EvidenceCounts::from_json(json::parse(text));
    EXPECT_EQ(counts.has_value(), ok);
    if (counts) {
      // Writing always gives the object form, so counts read from an array must survive the change
      // of form.
      EXPECT_EQ(EvidenceCounts::from_json(json::parse(counts->to_json().dump())), counts);
    }
  }
}

TEST(NoteSourceViews, WriteTheirMembersInOrder) {
  // The kind of a row decides which members are written: the recap row has index, text and the
  // edited flag, while the stale row has only its source.
  NoteSourceRow recap{NoteSourceRow::Kind::RecapSentence};
  recap.index = 2;
  recap.text = "Slept well.";
  NoteSourceRow stale{NoteSourceRow::Kind::Stale};
  stale.source = kA;
  const NoteSourceGroup group{{EvidenceSource::recap_sentence(2), kA}, {recap, stale}};
  EXPECT_EQ(group.to_json().dump(),
            R"({"sources":[{"kind":"recapSentence","index":2},{"kind":"transcriptLine","lineId":"a"}],"rows":[)"
            R"({"kind":"recapSentence","index":2,"text":"Slept well.","editedSinceDraft":false},)"
            R"({"kind":"stale","source":{"kind":"transcriptLine","lineId":"a"}}]})");
  EXPECT_EQ(NoteSourceContext{}.to_json().dump(), R"({"before":null,"after":null})");
  EXPECT_EQ(NoteSourcesSettings::from_json(json::parse(NoteSourcesSettings{true}.to_json().dump())),
            NoteSourcesSettings{true});
}

}  // namespace
}  // namespace talvorin::domain::notes
