/*
 * Checks how the summary records are read from JSON, validated and written back. Provenance goes
 * through a full round trip, then through altered copies that its reader has to refuse or accept.
 * The input records are tested in two stages, first the shape of the JSON and then the rules for
 * identifiers and formats. The state tests pin the written keys and their order, since they
 * compare text and not parsed values.
 */
#include "domain/notes/summary_records.hpp"

#include "domain/notes/notes_inputs.hpp"

#include <gtest/gtest.h>

#include <string>

namespace talvorin::domain::notes::summary {
namespace {

using json = nlohmann::json;

// Upper case on purpose: validate hands the identifier back in lower case, which DraftInputs
// compares.
constexpr const char* kSession = "0F8FAD5B-D9CB-469F-A165-70867728950E";

SummaryProvenance provenance() {
  SummaryProvenance p;
  p.learning.policy_version = 2;
  p.learning.format_fingerprint = "fp";
  p.learning.preferences = {{"p1", 4}};
  p.evidence = {5, 4, 1, 1};
  p.model_id = "m";
  p.model_revision = "r";
  p.runtime_version = "1.0";
  p.prompt_version = 7;
  p.temperature = 0.7f;
  // The largest unsigned 64-bit value. It would be lost if the seed passed through a signed
  // integer or a double on its way to JSON and back.
  p.seed = 18446744073709551615ull;
  p.prompt_tokens = 1000;
  p.generated_tokens = 300;
  p.prefill_ms = 12;
  p.decode_ms = 3400;
  p.source_revision = 9;
  p.source_kind = SummarySourceKind::ClinicianRecap;
  p.speaker_revision = -1;
  p.generation = 2;
  return p;
}

TEST(SummaryProvenance, RoundTripsThroughItsStrictReader) {
  const SummaryProvenance p = provenance();
  const std::string text = p.to_json_text();
  // 0.7f widened to a double would print as 0.699999988079071, so the writer has to keep the short
  // float form.
  EXPECT_NE(text.find(R"("temperature":0.7,)"), std::string::npos);
  EXPECT_EQ(SummaryProvenance::from_text(text), p);
  // White space after the object is accepted, any other trailing character is not.
  EXPECT_EQ(SummaryProvenance::from_text(text + " \n"), p);
  EXPECT_FALSE(SummaryProvenance::from_text(text + "x"));

  // Parses the text afresh on each call, so that one missing key does not carry over into the next
  // check.
  const auto without = [&](const char* key) {
    json j = json::parse(text);
    j.erase(key);
    return j;
  };
  EXPECT_FALSE(SummaryProvenance::from_json(without("generation")));
  EXPECT_FALSE(SummaryProvenance::from_json(without("sourceKind")));
  json lower = json::parse(text);
  // JSON uses the names "Transcript" and "ClinicianRecap". The lower case words belong to
  // parse_stored_source_kind and are refused here, just as that function refuses "Transcript".
  lower["sourceKind"] = "transcript";
  EXPECT_FALSE(SummaryProvenance::from_json(lower));
  json extra = json::parse(text);
  extra["x"] = 1;
  EXPECT_FALSE(SummaryProvenance::from_json(extra));
  json tagged = json::parse(text);
  // An object with the name as its only key and null as its value reads the same as the plain
  // string.
  tagged["sourceKind"] = json::parse(R"({"ClinicianRecap":null})");
  EXPECT_EQ(SummaryProvenance::from_json(tagged), p);
  // The array form goes by position, so the values must come in the order they were written. Plain
  // json sorts its keys and would mix them up, hence ordered_json. An array one value short is
  // refused.
  const auto ordered = nlohmann::ordered_json::parse(text);
  json array = json::array();
  for (const auto& [_, value] : ordered.items()) array.push_back(json::parse(value.dump()));
  EXPECT_EQ(SummaryProvenance::from_json(array), p);
  array.erase(array.size() - 1);
  EXPECT_FALSE(SummaryProvenance::from_json(array));
}

TEST(SummarySourceKind, HasSeparateStoredWords) {
  EXPECT_EQ(parse_stored_source_kind("clinician_recap"), SummarySourceKind::ClinicianRecap);
  EXPECT_EQ(parse_stored_source_kind("transcript"), SummarySourceKind::Transcript);
  const auto refused = parse_stored_source_kind("Transcript");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), WorkspaceError::vault("The stored note source is invalid."));
  EXPECT_EQ(stored_word(SummarySourceKind::ClinicianRecap), "clinician_recap");
  EXPECT_EQ(as_str(SummaryStage::ReadingConversation), "ReadingConversation");
}

// An empty want means that the input is valid. The row "notes before speaker" has two faults, the
// format "notes" and an empty speaker, and gets the format message, which shows that this rule
// comes before the speaker rule. The speaker limit is 80 bytes, and control characters are
// refused, U+0085 in its two-byte form among them.
TEST(DraftInputs, CheckIdsInOrder) {
  struct Case {
    const char* name;
    StartSummaryInput input;
    std::string_view want;
  };
  // Thirty characters of two bytes each make 60 bytes, which is within the limit of 80.
  const std::string kSixtyBytes = [] {
    std::string s;
    for (int i = 0; i < 30; ++i) s += "\xc3\xa9";
    return s;
  }();
  const Case kCases[] = {
      {"valid", {kSession, "S1", "soap"}, ""},
      {"notes before speaker", {kSession, "", "notes"}, "Choose a format for this draft."},
      {"bad session", {"x", "S1", "soap"}, "Session ID is not a valid identifier."},
      {"bad format", {kSession, "S1", "Soap"}, "Choose an existing note format."},
      {"speaker of 80 bytes", {kSession, std::string(80, 's'), "soap"}, ""},
      {"speaker of 81 bytes", {kSession, std::string(81, 's'), "soap"}, "Choose a speaker from this session."},
      {"empty speaker", {kSession, "", "soap"}, "Choose a speaker from this session."},
      {"speaker with line feed", {kSession, "a\nb", "soap"}, "Choose a speaker from this session."},
      {"speaker with U+0085", {kSession, "a\xc2\x85", "soap"}, "Choose a speaker from this session."},
      {"speaker of 30 two-byte characters", {kSession, kSixtyBytes, "soap"}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto result = c.input.validate();
    if (c.want.empty()) {
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, "0f8fad5b-d9cb-469f-a165-70867728950e");
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().message(), c.want);
    }
  }
  // A recap draft names no speaker. The extra parentheses keep the commas inside the braces from
  // splitting the macro's arguments.
  EXPECT_EQ((DraftNoteFromRecapInput{kSession, "notes"}.validate().error().message()),
            "Choose a format for this draft.");
  EXPECT_TRUE((DraftNoteFromRecapInput{kSession, "girp"}.validate()));
  EXPECT_FALSE(
      StartSummaryInput::from_json(json::parse(R"({"sessionId":"a","clientSpeakerId":"b","formatId":"soap","x":1})")));
  EXPECT_FALSE(StartSummaryInput::from_json(json::parse(R"({"sessionId":"a","clientSpeakerId":"b"})")));
  EXPECT_FALSE(StartSummaryInput::from_json(json::parse(R"({"sessionID":"a","clientSpeakerId":"b","formatId":"c"})")));
}

TEST(SaveInputs, ReadTheDocumentAndRevision) {
  const auto edits = SaveSummaryEditsInput::from_json(json::parse(
      R"({"sessionId":"s","document":{"type":"doc","content":[{"type":"paragraph"}]},"expectedRevision":3})"));
  ASSERT_TRUE(edits) << edits.error();
  // json::parse sorts keys, which would put "content" first, so the order with "type" in front
  // comes from to_json_text.
  EXPECT_EQ(to_json_text(edits->document), R"({"type":"doc","content":[{"type":"paragraph"}]})");
  // The same record as an array: session, document, revision.
  EXPECT_TRUE(SaveSummaryEditsInput::from_json(json::parse(R"(["s",{"type":"doc","content":[]},3])")));
  EXPECT_FALSE(SaveSummaryEditsInput::from_json(
      json::parse(R"({"sessionId":"s","document":{"type":"doc","content":[]},"expectedRevision":2.5})")));
  // This revision is 2^63, one more than a signed 64-bit integer can hold, and it is refused
  // rather than wrapped to a negative number.
  EXPECT_FALSE(SaveSummaryEditsInput::from_json(json::parse(
      R"({"sessionId":"s","document":{"type":"doc","content":[]},"expectedRevision":9223372036854775808})")));
  EXPECT_FALSE(SaveSummaryEditsInput::from_json(
      json::parse(R"({"sessionId":"s","document":{"type":"image"},"expectedRevision":1})")));
  EXPECT_TRUE(SaveClinicianNotesInput::from_json(json::parse(R"({"sessionId":"s","notes":"n","expectedRevision":1})")));
}

TEST(SummaryState, WritesEachKind) {
  SummaryState streaming{SummaryState::Kind::Streaming};
  streaming.format = *notes::builtin_format("dap");
  const auto written = streaming.to_json();
  // The first 50 characters end just after the format's "id" key. A streaming state without a
  // document writes null and keeps the key.
  EXPECT_EQ(written.dump().substr(0, 50), R"({"kind":"streaming","document":null,"format":{"id")");
  // The source kind and the stale flag are not set here, so the expected text also fixes their
  // defaults, Transcript and false.
  SummaryState none{SummaryState::Kind::NoRelevantInformation};
  none.source_revision = 3;
  none.created_at = "t";
  EXPECT_EQ(
      none.to_json().dump(),
      R"({"kind":"noRelevantInformation","sourceRevision":3,"sourceKind":"Transcript","stale":false,"createdAt":"t"})");
  EXPECT_EQ(SummaryState{}.to_json().dump(), R"({"kind":"empty"})");
  SummaryState draft{SummaryState::Kind::Draft};
  draft.draft = SummaryView{EditorNode::doc(), EditorNode::doc(), *notes::builtin_format("dap"), {"plan"}};
  // Copied by value, because the object that to_json returns is gone at the end of the statement.
  // The loop below then sees the keys in the order they were written.
  const auto view = draft.to_json()["draft"];
  std::vector<std::string> keys;
  for (const auto& [key, _] : view.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"document", "generated", "format", "coverageReviewSections", "edited",
                                            "sourceRevision", "sourceKind", "stale", "createdAt", "revision"}));
}

}  // namespace
}  // namespace talvorin::domain::notes::summary
