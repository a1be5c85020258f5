/*
 * Covers the recording inputs, the device and snapshot JSON, and the live transcript from its
 * first word to its final snapshot. Input types work in two stages: from_json settles the shape,
 * and validate then settles the values, so a malformed date passes the first and fails the second.
 * In the live transcript part, the assembler edits a transcript's lines and returns the index of
 * the first line it touched. The feed takes that index through record_update, steps its revision,
 * and later answers readers with a delta or a full snapshot, so apply has to run before
 * record_update.
 */
#include <gtest/gtest.h>

#include "domain/recording/live_transcript.hpp"
#include "domain/recording/microphone.hpp"
#include "domain/recording/recording_inputs.hpp"
#include "domain/recording/recording_snapshot.hpp"

namespace talvorin::domain::recording {
namespace {

using nlohmann::json;
using transcript::attribution::RawWord;
constexpr const char* kClient = "3f2504e0-4f89-11d3-9a0c-0305e82c3301";

RawWord word(std::string text, double start, double end) { return RawWord{std::move(text), start, end, {}, {}, {}}; }

TEST(DeviceId, BytesAndControlCharacters) {
  EXPECT_EQ(*validate_device_id(std::string(512, 'x')), std::string(512, 'x'));
  // The cases sit on both sides of the limits: 512 bytes pass above, while 513 and none fail.
  // U+0085 is a control character that takes two bytes in UTF-8, so a test for single bytes below
  // 0x20 would miss it; the newline covers that lower range.
  for (const std::string& bad :
       {std::string(), std::string(513, 'x'), std::string("mic\n"), std::string("mic\xc2\x85")}) {
    EXPECT_EQ(validate_device_id(bad).error(), WorkspaceError::validation("Choose an available microphone."));
  }
}

TEST(StartRecordingInput, ObjectOrArrayAndChecksInOrder) {
  const json therapist = {{"participant", {{"kind", "therapist"}}}, {"scope", "recording"}, {"decision", "granted"}};
  const json client = {
      {"participant", {{"kind", "client"}, {"clientId", kClient}}}, {"scope", "recording"}, {"decision", "granted"}};
  const json both = json::array({therapist, client});
  struct Case {
    const char* name;
    json input;
    std::optional<WorkspaceError> want;
  };
  // Rows before the last two carry faults in later fields as well, so each pins the order of the
  // checks: client, then consents, then date, then device. The row without consents also has a bad
  // date and an empty device, yet the consent error is the one reported. The list of 73 is refused
  // for its size before anyone notices that no client consent is in it.
  const Case cases[] = {
      {"ok as array", json::array({kClient, "Check-in", "2024-01-02", "mic", both}), std::nullopt},
      {"bad client first", json::array({"x", "Check-in", "bad", "", json::array()}),
       WorkspaceError::validation("Client ID is not a valid identifier.")},
      {"no consents", json::array({kClient, "Check-in", "bad", "", json::array()}),
       WorkspaceError::conflict("Record consent before recording.")},
      {"too many consents", json::array({kClient, "Check-in", "bad", "", json(std::vector<json>(73, therapist))}),
       WorkspaceError::validation("These consent records are invalid.")},
      {"client missing", json::array({kClient, "Check-in", "bad", "", json::array({therapist})}),
       WorkspaceError::conflict("Record consent before recording.")},
      {"bad date", json::array({kClient, "Check-in", "2024-02-30", "", both}),
       WorkspaceError::validation("Session date must be formatted as YYYY-MM-DD.")},
      {"bad device", json::array({kClient, "Check-in", "2024-02-03", "", both}),
       WorkspaceError::validation("Choose an available microphone.")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto input = StartRecordingInput::from_json(c.input);
    // Bad values still have to parse, because the errors compared below come from validate.
    ASSERT_TRUE(input.has_value()) << input.error();
    const auto result = input->validate();
    if (c.want) {
      EXPECT_EQ(result.error(), *c.want);
    } else {
      EXPECT_TRUE(result.has_value());
    }
  }
  // The unknown key is what gets this refused. As an array, the same fields can be given in the
  // order clientId, type, date, deviceId, consents, and the call after this one fails because its
  // fifth element is absent.
  EXPECT_FALSE(StartRecordingInput::from_json(json{{"clientId", kClient},
                                                   {"type", "Check-in"},
                                                   {"date", "x"},
                                                   {"deviceId", "m"},
                                                   {"consents", both},
                                                   {"extra", 1}})
                   .has_value());
  EXPECT_FALSE(StartRecordingInput::from_json(json::array({kClient, "Check-in", "x", "m"})).has_value());
}

TEST(Microphone, StrictRecord) {
  // The expected text has name before isDefault. A plain nlohmann::json object sorts its keys and
  // would put isDefault first, so to_json has to keep insertion order.
  EXPECT_EQ(Microphone::from_json(json{{"id", "a"}, {"name", "Mic"}, {"isDefault", true}})->to_json().dump(),
            R"({"id":"a","name":"Mic","isDefault":true})");
  // An absent isDefault is an error and isn't read as false.
  EXPECT_FALSE(Microphone::from_json(json{{"id", "a"}, {"name", "Mic"}}).has_value());
  EXPECT_FALSE(Microphone::from_json(json{{"id", "a"}, {"name", "Mic"}, {"isDefault", true}, {"x", 1}}).has_value());
  EXPECT_EQ(*microphone_access_from_json(json("notDetermined")), MicrophoneAccessStatus::NotDetermined);
  EXPECT_FALSE(microphone_access_from_json(json("Authorized")).has_value());
}

TEST(RecordingSnapshot, DefaultJson) {
  // Comparing the whole text pins key order and the form of empty values: unset optionals appear
  // as null instead of being left out, deviceName is an empty string, and doubles print as 0.0.
  EXPECT_EQ(RecordingSnapshot{}.to_json().dump(),
            R"({"sessionId":null,"phase":"Idle","durationSeconds":0.0,"savedAt":null,"deviceName":"","level":0.0,)"
            R"("voiceIsolation":false,"noSound":false,"deviceLost":false,"nearingLimit":false,"liveReady":false,)"
            R"("liveStopped":false,"liveStage":null,"liveBlocker":null,"livePreparation":"unavailable",)"
            R"("captureStopped":false,"error":null})");
}

TEST(LiveTranscriptAssembler, ConfirmedWordsAccumulateAndProvisionalOnesAreReplaced) {
  LiveTranscript transcript;
  LiveTranscriptAssembler assembler;
  // The result is the index of the first changed line. The gap between the two words is just 0.1
  // s, yet they land on separate lines because one is confirmed and the other is provisional.
  EXPECT_EQ(assembler.apply(transcript, {word("Hello", 0, 0.5)}, {word("there", 0.6, 0.9)}), 0u);
  ASSERT_EQ(transcript.lines.size(), 2u);
  EXPECT_EQ(transcript.lines[0], (LiveTranscriptLine{"live-1", 0, "Hello", true}));
  EXPECT_FALSE(transcript.lines[1].confirmed);

  // The provisional word is confirmed and a new provisional one follows a long pause.
  EXPECT_EQ(assembler.apply(transcript, {word("there", 0.6, 0.9)}, {word("Next", 5, 5.5)}), 0u);
  ASSERT_EQ(transcript.lines.size(), 2u);
  EXPECT_EQ(transcript.lines[0].text, "Hello there");
  EXPECT_EQ(transcript.lines[1].text, "Next");

  // Only the provisional tail changes.
  EXPECT_EQ(assembler.apply(transcript, {}, {word("Next one", 5, 6)}), 1u);
  // Nothing changes.
  EXPECT_EQ(assembler.apply(transcript, {}, {word("Next one", 5, 6)}), 2u);

  // The last apply returned 2, the line count, which is how "no line changed" is expressed.
  // Discarding now removes "Next one", which was never confirmed, and leaves "Hello there".
  transcript.discard_provisional();
  ASSERT_EQ(transcript.lines.size(), 1u);
  EXPECT_TRUE(transcript.lines[0].confirmed);
}

TEST(LiveTranscriptFeed, ReadsDeltasFromHistoryAndSnapshotsOtherwise) {
  auto feed = LiveTranscriptFeed::create("s1");
  LiveTranscriptAssembler assembler;
  feed.record_update(assembler.apply(feed.transcript, {word("a", 0, 1)}, {}));                  // revision 1
  feed.record_update(assembler.apply(feed.transcript, {word("b", 5, 6)}, {word("c", 9, 10)}));  // revision 2
  ASSERT_EQ(feed.revision, 2u);

  // A reader that is up to date gets an empty delta whose from_line is the line count, so applying
  // it changes nothing.
  const auto same = std::get<LiveTranscriptDelta>(feed.read(2u));
  EXPECT_EQ(same.base_revision, 2u);
  EXPECT_EQ(same.from_line, feed.transcript.lines.size());
  EXPECT_TRUE(same.lines.empty());

  const auto delta = std::get<LiveTranscriptDelta>(feed.read(1u));
  EXPECT_EQ(delta.base_revision, 1u);
  EXPECT_EQ(delta.revision, 2u);
  EXPECT_EQ(delta.from_line, 1u);
  EXPECT_EQ(delta.lines.size(), 2u);
  EXPECT_EQ(to_json(LiveTranscriptUpdate{delta}).dump().substr(0, 60),
            R"({"kind":"delta","sessionId":"s1","baseRevision":1,"revision")");

  // A reader with no revision gets the full transcript, and so does one that names revision 7,
  // which this feed hasn't reached.
  EXPECT_TRUE(std::holds_alternative<LiveTranscriptSnapshot>(feed.read(std::nullopt)));
  EXPECT_TRUE(std::holds_alternative<LiveTranscriptSnapshot>(feed.read(7u)));

  // A history entry past the current lines gives a snapshot, not a failure.
  feed.history.emplace_back(9u, 40u);
  EXPECT_TRUE(std::holds_alternative<LiveTranscriptSnapshot>(feed.read(9u)));

  // Seventy updates go on top of the entries already held, so record_update has to drop some to
  // stay at the limit.
  for (int i = 0; i < 70; ++i) feed.record_update(0);
  EXPECT_EQ(feed.history.size(), kLiveHistoryLimit);

  const auto before = feed.revision;
  feed.finalize(std::nullopt);
  EXPECT_EQ(feed.revision, before + 1);
  EXPECT_TRUE(feed.history.empty());
  // Reading at the current revision gave an empty delta earlier. After finalize the same kind of
  // read gives a snapshot, which is how a reader learns of the finalized flag.
  const auto snapshot = std::get<LiveTranscriptSnapshot>(feed.read(feed.revision));
  EXPECT_TRUE(snapshot.transcript.finalized);
  EXPECT_EQ(snapshot.transcript.lines.size(), 2u);  // the provisional "c" line is gone

  // Goes through text and back, so a field that to_json writes and from_json loses would show up
  // in the comparison.
  const auto parsed = LiveTranscript::from_json(json::parse(snapshot.transcript.to_json().dump()));
  ASSERT_TRUE(parsed.has_value()) << parsed.error();
  EXPECT_EQ(*parsed, snapshot.transcript);
}

TEST(LiveTranscriptReadInput, Keys) {
  // An explicit null means the reader has no revision yet, the case in which the feed sends a
  // snapshot.
  EXPECT_EQ(LiveTranscriptReadInput::from_json(json{{"id", "s"}, {"afterRevision", nullptr}})->after_revision,
            std::nullopt);
  EXPECT_EQ(*LiveTranscriptReadInput::from_json(json{{"id", "s"}, {"afterRevision", 3}})->after_revision, 3u);
  // Both keys together are refused even though their values agree, and a negative revision is
  // refused instead of wrapping round to a huge unsigned one.
  EXPECT_FALSE(LiveTranscriptReadInput::from_json(json{{"id", "s"}, {"sessionId", "s"}}).has_value());
  EXPECT_FALSE(LiveTranscriptReadInput::from_json(json{{"id", "s"}, {"afterRevision", -1}}).has_value());
}

}  // namespace
}  // namespace talvorin::domain::recording
