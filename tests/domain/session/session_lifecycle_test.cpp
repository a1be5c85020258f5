/*
 * Pins down how a session's state is stored, moved and written out. The first tests turn stored
 * words into enum values and back, with vault errors for unknown words. The lifecycle tests then
 * feed state values through the transition functions, which return a new state or a conflict and
 * are compared by value. The last tests cover the record that carries such a status: its JSON
 * layout, and the rule on when its transcript may be worked on. Each test builds its own values,
 * so they can run in any order.
 */
#include <gtest/gtest.h>

#include "domain/session/capture_mode.hpp"
#include "domain/session/session_lifecycle.hpp"
#include "domain/session/session_record.hpp"
#include "domain/session/session_status.hpp"
#include "domain/session/session_type.hpp"
#include "domain/session/speaker_role.hpp"
#include "domain/session/transcript_origin.hpp"

namespace talvorin::domain::session {
namespace {

using S = SessionStatusLabel;

// Walks the word table itself, so a status added to the table is covered here without an edit. The
// message for a bad word is fixed text and does not repeat the word.
TEST(SessionStatus, EveryWordRoundTripsAndOthersAreRefused) {
  for (const auto& [status, word] : kSessionStatusWords.entries) {
    SCOPED_TRACE(std::string(word));
    // ASSERT leaves the test at once, which keeps the dereference below from touching an empty
    // result.
    ASSERT_TRUE(parse_stored_status(word).has_value());
    EXPECT_EQ(*parse_stored_status(word), status);
  }
  // Matching is exact: nothing is trimmed, case counts, and a display form with a space in it is
  // refused just like an empty word.
  for (const char* bad : {"", "importing", "Needs Review", " Completed", "Completed "}) {
    SCOPED_TRACE(bad);
    const auto parsed = parse_stored_status(bad);
    ASSERT_FALSE(parsed.has_value());
    EXPECT_EQ(parsed.error(), WorkspaceError::vault("Stored session status is invalid."));
  }
}

// A value can have one word in storage and another in JSON. NotesOnly is stored as "notes", so the
// JSON word "NotesOnly" must be refused by the stored parser; mixing the two up would make saved
// sessions unreadable.
TEST(StoredWords, ParsersAreExactAndNameTheirOwnField) {
  EXPECT_EQ(*parse_stored_capture_mode("notes"), CaptureMode::NotesOnly);
  EXPECT_EQ(as_json_word(CaptureMode::NotesOnly), "NotesOnly");
  EXPECT_EQ(parse_stored_capture_mode("NotesOnly").error().message(), "Stored session capture mode is invalid.");
  EXPECT_EQ(*parse_stored_session_type("Follow-up"), SessionType::FollowUp);
  EXPECT_EQ(parse_stored_session_type("follow-up").error().message(), "Stored session type is invalid.");
  EXPECT_EQ(*parse_stored_role("Unassigned"), SpeakerRole::Unassigned);
  EXPECT_EQ(parse_stored_role("therapist").error(), WorkspaceError::vault("Stored speaker role is invalid."));
  EXPECT_EQ(*parse_stored_origin("live"), TranscriptOrigin::Live);
  EXPECT_FALSE(parse_stored_origin("Live").has_value());
}

// Transcription may start from just two states, AudioReady and TranscriptionFailed. The table is
// written by hand, so a new status needs its own row here, either with a refusal text or with
// nullptr.
TEST(SessionLifecycle, BeginTranscriptionFromEveryState) {
  struct Case {
    S from;
    const char* refusal;  // nullptr: moves to Transcribing
  };
  const Case cases[] = {
      {S::Importing, "Audio is still being prepared."},
      {S::ImportFailed, "Choose the audio file again before transcribing."},
      {S::NotesDraft, "This notes-only session has no audio."},
      {S::Recording, "Finish or keep the recording before transcribing it."},
      {S::RecordingInterrupted, "Finish or keep the recording before transcribing it."},
      {S::AudioReady, nullptr},
      {S::Transcribing, "Transcription is already running for this session."},
      {S::NeedsReview, "This session already has a transcript."},
      {S::Completed, "This session already has a transcript."},
      {S::TranscriptionFailed, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(as_str(c.from)));
    // The failed state starts with a reason and a set flag. The expected result is a plain
    // Transcribing state, so a retry must not carry the old failure along.
    const auto state = c.from == S::TranscriptionFailed ? SessionLifecycleState::failed(c.from, "boom", true)
                                                        : SessionLifecycleState::of(c.from);
    const auto next = begin_transcription(state);
    if (c.refusal == nullptr) {
      ASSERT_TRUE(next.has_value());
      EXPECT_EQ(*next, SessionLifecycleState::of(S::Transcribing));
    } else {
      ASSERT_FALSE(next.has_value());
      EXPECT_EQ(next.error(), WorkspaceError::conflict(c.refusal));
    }
  }
}

// Cancel differs from complete and fail: it returns a state directly and cannot be refused, while
// the other two return a result that holds an error when nothing is transcribing.
TEST(SessionLifecycle, OtherMovesOnlyLeaveTranscribing) {
  const auto transcribing = SessionLifecycleState::of(S::Transcribing);
  EXPECT_EQ(cancel_transcription(transcribing), SessionLifecycleState::of(S::AudioReady));
  EXPECT_EQ(*complete_transcription(transcribing), SessionLifecycleState::of(S::NeedsReview));
  EXPECT_EQ(*fail_transcription(transcribing, "No speech."),
            SessionLifecycleState::failed(S::TranscriptionFailed, "No speech.", false));
  for (const auto& [status, word] : kSessionStatusWords.entries) {
    // Transcribing is the one status these moves accept, and it was checked above.
    if (status == S::Transcribing) continue;
    SCOPED_TRACE(std::string(word));
    const auto state = SessionLifecycleState::of(status);
    // Outside Transcribing a cancel hands back the same state, so a cancel that arrives after the
    // work has ended does no harm to the outcome.
    EXPECT_EQ(cancel_transcription(state), state);
    EXPECT_EQ(complete_transcription(state).error().message(),
              "Cannot complete transcription when session is not transcribing.");
    EXPECT_EQ(fail_transcription(state, "x").error().message(),
              "Cannot fail transcription when session is not transcribing.");
  }
}

// Work that was running when the program closed cannot still be running at startup. Transcribing
// becomes a failure marked as interrupted, from which transcription can begin again; Recording
// becomes RecordingInterrupted. Neither result is itself changed by recovery, so running it twice
// gives the same state as running it once.
TEST(SessionLifecycle, StartupRecoveryTouchesOnlyRunningWork) {
  const auto recovered = recover_interrupted_on_startup(SessionLifecycleState::of(S::Transcribing));
  EXPECT_EQ(recovered.status, S::TranscriptionFailed);
  EXPECT_EQ(recovered.failure_reason, "Transcription was interrupted when Talvorin closed.");
  EXPECT_TRUE(recovered.interrupted);
  EXPECT_EQ(recover_interrupted_on_startup(SessionLifecycleState::of(S::Recording)).status, S::RecordingInterrupted);
  for (const auto& [status, word] : kSessionStatusWords.entries) {
    if (status == S::Transcribing || status == S::Recording) continue;
    SCOPED_TRACE(std::string(word));
    // Every remaining status is given a reason and a flag, even those that would not normally have
    // them, to show that recovery passes the whole state through and not just its status.
    const auto state = SessionLifecycleState::failed(status, "kept", true);
    EXPECT_EQ(recover_interrupted_on_startup(state), state);
  }
}

// Key order is part of the expected output. The plain nlohmann json type sorts its keys, so
// to_json has to return something that keeps insertion order. Comparing the whole list also
// catches a key that was added, dropped or renamed.
TEST(SessionRecord, JsonKeysInOrder) {
  SessionRecord record;
  record.id = "s";
  record.speakers.push_back({"speaker-1", "Alex", SpeakerRole::Client, 120});
  record.note_status = session::NoteFinalised{2, "2026-01-02T03:04:05Z"};
  const auto json = to_json(record);
  std::vector<std::string> keys;
  for (const auto& [key, _] : json.items()) keys.push_back(key);
  const std::vector<std::string> expected{"id",
                                          "clientId",
                                          "captureMode",
                                          "mediaId",
                                          "type",
                                          "date",
                                          "durationSeconds",
                                          "status",
                                          "failureReason",
                                          "interrupted",
                                          "sourceName",
                                          "isRecording",
                                          "archived",
                                          "archivedAt",
                                          "transcriptReady",
                                          "liveDraftReady",
                                          "transcriptPreview",
                                          "speakers",
                                          "speakerIdentityChecked",
                                          "selfSpeakerId",
                                          "modelsLabel",
                                          "moodSpeakerId",
                                          "moodAnalyzedAt",
                                          "summaryReady",
                                          "notes",
                                          "noteStatus",
                                          "speakerRevision",
                                          "transcriptRevision",
                                          "revision",
                                          "createdAt",
                                          "updatedAt"};
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(json["captureMode"], "Recorded");
  // Comparing dumped text checks the order of the nested keys too, which comparing parsed values
  // might not.
  EXPECT_EQ(json["speakers"][0].dump(), R"({"id":"speaker-1","name":"Alex","role":"Client","color":120})");
  EXPECT_EQ(json["noteStatus"].dump(), R"({"kind":"finalised","version":2,"finalisedAt":"2026-01-02T03:04:05Z"})");
  // An unset mediaId is written as null and keeps its place in the key list above; it is not left
  // out.
  EXPECT_TRUE(json["mediaId"].is_null());
}

// Takes one record through the gates in turn, changing a field at a time. A notes-only session is
// refused whatever else it holds here, because it has no audio.
TEST(SessionRecord, StableTranscriptNeedsAudioAndNoRunningRefinement) {
  SessionRecord record;
  record.capture_mode = CaptureMode::NotesOnly;
  EXPECT_EQ(record.require_stable_transcript().error(),
            WorkspaceError::conflict("This notes-only session has no audio."));
  record.capture_mode = CaptureMode::Recorded;
  record.status = S::Transcribing;
  EXPECT_TRUE(record.require_stable_transcript().has_value());  // no transcript yet
  // Status alone does not block. Transcribing with no transcript passes, but Transcribing with a
  // transcript ready means a refinement is under way that may replace it, so the caller has to
  // wait. Once the status moves on to NeedsReview, the same transcript is accepted.
  record.transcript_ready = true;
  EXPECT_EQ(record.require_stable_transcript().error(),
            WorkspaceError::conflict("Wait for transcript refinement to finish."));
  record.status = S::NeedsReview;
  EXPECT_TRUE(record.require_stable_transcript().has_value());
}

}  // namespace
}  // namespace talvorin::domain::session
