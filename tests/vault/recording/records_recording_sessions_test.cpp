// A recorded session's life in a real vault: interruption, aborted starts, discarding,
// keeping the audio (with the caller's overview, or decoded after a crash) and live drafts.
#include "recording_fixture.hpp"
#include "tests/core/audio/adts_stream.hpp"
#include "vault/recording/recording_sessions.hpp"

namespace talvorin::vault::testing {
namespace {

namespace dr = domain::recording;
namespace ds = domain::session;

// Takes recorded sessions through their end states on a real vault and checks each result through
// SQL or the calls that read it back. A session starts in the fixture, gets audio either from a
// writer that is dropped unfinished or from one that finishes, and then goes to the interrupt,
// abort, discard or finish call under test. The status text in the sessions row carries the state
// from one call to the next, so the order of calls within a test matters. Finishing has two
// routes: with an overview from the caller, or with none, in which case the stored chunks are
// decoded. Live drafts ride along in the same sessions row.
class RecordingSessionsTest : public RecordingTest {
 protected:
  std::string status(const std::string& session) {
    // A lookup without a value reads as "(gone)", so a removed session can be compared like any
    // status. A row that was merely marked in deleted_at would still give its status here, so
    // "(gone)" stands for a row that really left the table.
    return text("SELECT status FROM sessions WHERE id = '" + session + "'").value_or("(gone)");
  }
  core::audio::playback::AudioOverview overview(std::uint64_t frames) {
    // A flat overview of 100 float peaks, which take 400 bytes when stored. Only the frame count
    // varies, because the finish weighs it against what was recorded.
    return {std::vector<float>(100, 0.25f), frames, 48000};
  }
  dr::LiveTranscript live(const std::string& session, const std::string& words) {
    // The draft carries its own session id, and a draft stored under a different session is
    // refused, so both must come from the same argument.
    dr::LiveTranscript transcript;
    transcript.session_id = session;
    transcript.lines.push_back({"l1", 0.5, words, true});
    return transcript;
  }
  // Writes `bytes` through the writer, flushed, without finishing (as a crash leaves it).
  void record(const std::string& session, std::span<const std::uint8_t> bytes, std::uint64_t frames) {
    // The writer is a local that is destroyed at the end of this helper with no finish, so the
    // media row keeps its chunks but gets no seek index. An ASSERT that fails in here leaves just
    // the helper, and the calling test runs on.
    auto writer = recording::RecordingWriter::create(vault_, session).value();
    // 1024 frames of encoder delay count towards the total passed to append, so the audible length
    // is that total less 1024.
    writer.set_encoder_delay_frames(1024);
    ASSERT_TRUE(writer.append(bytes, frames).has_value());
    ASSERT_TRUE(writer.flush().has_value());
  }
};

TEST_F(RecordingSessionsTest, InterruptOnceWithOneEvent) {
  const auto session = start_session();
  ASSERT_TRUE(recording::interrupt_recording(*vault_, session).has_value());
  EXPECT_EQ(status(session), "Recording interrupted");
  EXPECT_EQ(count("SELECT interrupted FROM sessions WHERE id = '" + session + "'").value(), 1);
  // Interrupting again succeeds without doing anything more: the caller need not know whether the
  // session was already stopped, and the log still holds a single recording_stopped event.
  ASSERT_TRUE(recording::interrupt_recording(*vault_, session).has_value());
  EXPECT_EQ(events("recording_stopped", session), 1);
  // An id that is not well formed gets a message the user can act on, not a database error.
  auto malformed = recording::interrupt_recording(*vault_, "nope");
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().message(), "Choose an available session.");
}

TEST_F(RecordingSessionsTest, AbortRemovesAnEmptyRecordingAndInterruptsAStoredOne) {
  const auto empty = start_session();
  // Kept before the next start_session, since media_ is shared fixture state that follows the
  // session in use.
  const auto empty_media = media_;
  // Nothing was appended, so there is no audio to lose: the session row and its media row both go,
  // and the log records a deletion, not a stop.
  ASSERT_TRUE(recording::abort_recording_start(*vault_, empty).has_value());
  EXPECT_EQ(status(empty), "(gone)");
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_objects WHERE id = '" + empty_media + "'").value(), 0);
  EXPECT_EQ(events("session_deleted", empty), 1);

  const auto stored = start_session();
  // Ten AAC frames of 1024 samples make the total of 10240. The helper flushes them, and bytes
  // already stored are what turns the same abort call into an interruption that keeps the audio.
  record(stored, talvorin::testing::synthetic_adts(10), 10240);
  ASSERT_TRUE(recording::abort_recording_start(*vault_, stored).has_value());
  EXPECT_EQ(status(stored), "Recording interrupted");
  EXPECT_EQ(events("recording_stopped", stored), 1);
  EXPECT_GT(media_value("byte_len"), 0);
}

TEST_F(RecordingSessionsTest, OnlyAnInterruptedRecordingIsDiscarded) {
  const auto session = start_session();
  // The session is still recording at this point, so the discard is refused and must leave it in
  // place for the interruption that follows.
  auto refused = recording::discard_recording(*vault_, session);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Only an interrupted recording can be discarded here.");
  ASSERT_TRUE(recording::interrupt_recording(*vault_, session).has_value());
  ASSERT_TRUE(recording::discard_recording(*vault_, session).has_value());
  EXPECT_EQ(status(session), "(gone)");
  EXPECT_EQ(events("session_deleted", session), 1);
}

TEST_F(RecordingSessionsTest, FinishWithTheCallersOverviewTrimsTheEncoderDelay) {
  const auto session = start_session();
  const auto stream = talvorin::testing::synthetic_adts(470);
  auto writer = recording::RecordingWriter::create(vault_, session).value();
  writer.set_encoder_delay_frames(1024);
  // The total is 480000 audible frames plus the 1024 of delay. The 470 AAC frames hold 470 * 1024
  // = 481280 samples, enough to cover it.
  ASSERT_TRUE(writer.append(stream, 481024).has_value());
  // finish consumes the writer, hence the std::move; it has to come before the session is kept so
  // that the digest and index are in place.
  ASSERT_TRUE(std::move(writer).finish().has_value());
  const auto live_draft = live(session, "hello there");

  auto kept = recording::finish_recording_media(vault_, session, overview(480000), live_draft);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->status, ds::SessionStatusLabel::AudioReady);
  // 480000 frames at 48000 a second give exactly 10 seconds. With the delay left in, 481024 frames
  // would round up to 11.
  EXPECT_EQ(kept->duration_seconds, 10u);
  EXPECT_FALSE(kept->interrupted);
  EXPECT_TRUE(kept->live_draft_ready);
  // The stored total drops from the writer's 481024 to the overview's 480000, so playback does not
  // count the encoder's lead-in.
  EXPECT_EQ(media_value("pcm_frames"), 480000);
  EXPECT_EQ(media_value("length(peaks)"), 400);
  EXPECT_EQ(events("recording_stopped", session), 1);
  // Read back through the playback call too, so that the column and what a player is given are
  // known to agree.
  auto playable = recording::media::playback_media(*vault_, session);
  ASSERT_TRUE(playable.has_value());
  EXPECT_EQ(playable->pcm_frames, 480000u);
  EXPECT_EQ(recording::get_live_draft(*vault_, session).value(), live_draft);

  // Kept already: the session is neither recording nor interrupted any more.
  auto again = recording::finish_recording_media(vault_, session, overview(480000), std::nullopt);
  ASSERT_FALSE(again.has_value());
  // The code is VaultError although the vault is in order: the refusal concerns the session's
  // state, and the vault has to stay open after it.
  EXPECT_EQ(again.error().code(), WorkspaceErrorCode::VaultError);
  EXPECT_TRUE(vault_->ready());
}

TEST_F(RecordingSessionsTest, FinishRefusesAnOverviewWithNothingLeftAfterTheDelay) {
  const auto session = start_session();
  // The total of 1024 less the delay of 1024 leaves 0 frames, while the overview below claims
  // 480000, so the two cannot describe the same audio.
  record(session, talvorin::testing::synthetic_adts(2), 1024);
  auto refused = recording::finish_recording_media(vault_, session, overview(480000), std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::AudioUnreadable);
  // A refused finish leaves the status as it was, so the recording can still be interrupted or
  // finished.
  EXPECT_EQ(status(session), "Recording");
}

TEST_F(RecordingSessionsTest, KeepingARecordingStoppedBeforeItsFirstSavePointSaysNothingWasRecorded) {
  const auto session = start_session();
  ASSERT_TRUE(recording::interrupt_recording(*vault_, session).has_value());
  // Without an overview the finish has to decode the chunks, and there are none. That is reported
  // as a Conflict with its own advice, not as unreadable audio.
  auto refused = recording::finish_recording_media(vault_, session, std::nullopt, std::nullopt);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Conflict);
  EXPECT_EQ(refused.error().message(), "Nothing was recorded before the interruption. Discard this recording.");
  EXPECT_EQ(status(session), "Recording interrupted");
  // The advice in the message has to work: the refused finish left the session interrupted, which
  // is the state a discard demands.
  EXPECT_TRUE(recording::discard_recording(*vault_, session).has_value());
}

TEST_F(RecordingSessionsTest, AnInterruptedRecordingIsIndexedAndDecodedFromItsChunks) {
  const auto stream = talvorin::testing::real_aac(dir_ / "audio", 12);
  // Even with 50 bytes cut off, more than 65536 remain, so the stream spans a full chunk and a
  // partial one and decoding has to cross the boundary.
  ASSERT_GT(stream.size(), 70000u);
  const auto session = start_session();
  // Cut inside a frame, as a crash leaves it.
  record(session, std::span(stream).first(stream.size() - 50), 12 * 48000);
  ASSERT_TRUE(recording::interrupt_recording(*vault_, session).has_value());
  // No writer finished, so the index is still empty; the finish below has to build it from the
  // chunks.
  EXPECT_EQ(media_value("length(seek_index)"), 0);

  auto kept = recording::finish_recording_media(vault_, session, std::nullopt, std::nullopt);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(kept->status, ds::SessionStatusLabel::AudioReady);
  EXPECT_FALSE(kept->interrupted);
  // The cut tail and rounding up to whole seconds can each shift the result, hence the tolerance
  // of one second.
  EXPECT_NEAR(kept->duration_seconds, 12u, 1u);
  EXPECT_GT(media_value("length(seek_index)"), 0);
  auto playable = recording::media::playback_media(*vault_, session);
  ASSERT_TRUE(playable.has_value());
  // Three AAC frames of slack leave room for the encoder's delay and padding and for the frame
  // lost at the cut.
  EXPECT_NEAR(static_cast<double>(playable->pcm_frames), 12.0 * 48000, 3 * 1024);
  // The test tone peaks at 1/16 of full scale all the way through.
  EXPECT_GT(*std::min_element(playable->peaks.begin() + 1, playable->peaks.end() - 1), 0.05f);
  // 1/16 is 0.0625, between the two bounds. The lower one skips the first and last peak, where the
  // tone may be incomplete; the upper one covers them too, so noise decoded from the cut frame
  // would show.
  EXPECT_LT(*std::max_element(playable->peaks.begin(), playable->peaks.end()), 0.2f);
}

TEST_F(RecordingSessionsTest, LiveDrafts) {
  const auto session = start_session();
  EXPECT_EQ(recording::get_live_draft(*vault_, session).error().message(), "Live transcript is not ready yet.");
  const auto first = live(session, "first words");
  ASSERT_TRUE(recording::save_live_draft(*vault_, first).has_value());
  EXPECT_EQ(recording::get_live_draft(*vault_, session).value(), first);

  // A draft saved before finishing stays; the one passed to the finish only fills an empty one.
  record(session, talvorin::testing::synthetic_adts(100), 102400);
  // The session goes straight from recording to kept, with no interruption between. The overview's
  // 50000 frames fit within the 102400 - 1024 = 101376 available.
  ASSERT_TRUE(recording::finish_recording_media(vault_, session, overview(50000), live(session, "later")).has_value());
  EXPECT_EQ(recording::get_live_draft(*vault_, session).value(), first);

  // After the final transcript exists the draft is left alone.
  ASSERT_TRUE(
      exec("INSERT INTO transcripts(id,session_id,origin,speech_engine_version,asr_model_id,asr_revision,"
           "diarizer_model_id,diarizer_revision,compute_units,attribution_policy_version,created_at,updated_at) "
           "VALUES ('" +
           uuid(777) + "','" + session + "','full','1','a','1','d','1','cpu',1,'t','t')")
          .has_value());
  // The late save reports success and changes nothing, so a live caller that loses the race with
  // the final transcript sees no error.
  ASSERT_TRUE(recording::save_live_draft(*vault_, live(session, "too late")).has_value());
  EXPECT_EQ(recording::get_live_draft(*vault_, session).value(), first);

  // A stored draft that names another session cannot be read.
  ASSERT_TRUE(exec("UPDATE sessions SET live_draft = '" + first.to_json().dump() + "' WHERE id = '" + session + "'")
                  .has_value());
  const auto other = start_session();
  // Copies the draft as stored, so its JSON is valid and just the session id inside it is wrong.
  // That separates the ownership check from the parsing check, which the "not json" value
  // exercises next.
  ASSERT_TRUE(exec("UPDATE sessions SET live_draft = (SELECT live_draft FROM sessions WHERE id = '" + session +
                   "') WHERE id = '" + other + "'")
                  .has_value());
  EXPECT_EQ(recording::get_live_draft(*vault_, other).error().message(), "The live draft could not be read.");
  ASSERT_TRUE(exec("UPDATE sessions SET live_draft = 'not json' WHERE id = '" + other + "'").has_value());
  EXPECT_EQ(recording::get_live_draft(*vault_, other).error().message(), "The live draft could not be read.");

  // Withdrawn transcription consent refuses the save.
  grant(other, "transcription_and_analysis", "withdrawn");
  EXPECT_FALSE(recording::save_live_draft(*vault_, live(other, "x")).has_value());
}

}  // namespace
}  // namespace talvorin::vault::testing
