// Transcript corrections, speaker-list changes and the mood analysis store on real audited
// SQLCipher vaults.
#include <barrier>
#include <thread>

#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/mood/mood.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_edits.hpp"
#include "vault/sessions/transcript_read.hpp"

namespace talvorin::vault::testing {
namespace {

namespace ds = domain::session;
namespace dm = domain::mood;

// Checks edits to a stored transcript and what they do to the records that depend on it:
// corrections, the speaker list, voice samples and mood analyses. SetUp stores one session with
// four lines, three live speakers and a deleted one, and the tests change it through the vault
// functions and then read tables and counters with SQL. Revision counters and audit event counts
// show whether a call changed anything. A mood analysis must be begun before it is stored or
// finished, and the identity that begin returns decides whether a later call still applies.
constexpr const char* kS = "aaaaaaaa-0000-4000-8000-000000000001";

// The message is compared word for word, so changing a refusal's wording in the vault code means
// changing it here too.
void expect_refused(const auto& result, WorkspaceErrorCode code, const std::string& message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), code);
  EXPECT_EQ(result.error().message(), message);
}

// Holds the shared session and short builders for the inputs. The seeded rows are chosen to matter
// later: s1 is the therapist, s2 is a client with two spoken lines, s3 owns only a blank line, and
// 'gone' is a deleted speaker.
class EditsTest : public TranscriptsTest {
 protected:
  void SetUp() override {
    TranscriptsTest::SetUp();
    add_session(kS, "Needs review", "recorded", ",duration_seconds", ",0");
    const std::string s(kS);
    // Sets the transcript revision to 1, from which the tests count. The lines run without gaps
    // from 0 to 20 seconds, and the session's own duration stays 0, so a duration has to come from
    // the lines. Their ordinals start at 1, so l2 is at index 1 of a returned transcript.
    ASSERT_TRUE(
        exec("UPDATE sessions SET duration_seconds = 0, transcript_revision = 1 WHERE id='" + s +
             "';"
             "INSERT INTO transcripts(id,session_id,origin,speech_engine_version,asr_model_id,asr_revision,"
             "diarizer_model_id,diarizer_revision,compute_units,attribution_policy_version,created_at,updated_at) "
             "VALUES ('t1','" +
             s +
             "','full','e','a','1','d','2','cpu',12,'t','t');"
             "INSERT INTO session_speakers(session_id,speaker_id,ordinal,name,role,color,updated_at) VALUES "
             "('" +
             s + "','s1',0,'Me','Therapist',10,'t'),('" + s +
             "','s2',1,'Ana','Client',200,'t'),"
             "('" +
             s + "','s3',2,'Quiet','Client',NULL,'t'),('" + s +
             "','gone',3,'Gone','Other',NULL,'t');"
             "UPDATE session_speakers SET deleted_at='t' WHERE speaker_id='gone';"
             "INSERT INTO "
             "transcript_lines(session_id,line_id,ordinal,start_sec,end_sec,speaker_id,text,vocabulary_marks) "
             "VALUES ('" +
             s + "','l1',1,0,4,'s1','Hello there','[]'),('" + s +
             "','l2',2,4,9.5,'s2','I feel tired','[]'),"
             "('" +
             s + "','l3',3,9.5,12,'s3','  ','[]'),('" + s + "','l4',4,12,20,'s2','Mostly at night','[]')")
            .has_value());
  }
  // An empty optional means that part of the line is left as it is. Leaving both empty is refused,
  // as the refusal test checks.
  ds::SaveTranscriptCorrectionInput correction(std::string line, std::optional<std::string> speaker,
                                               std::optional<std::string> text) {
    return {kS, std::move(line), std::move(speaker), std::move(text)};
  }
  // Counts events in the whole vault, including those from the setup, so tests compare with a
  // count taken beforehand.
  std::int64_t events() { return count("SELECT count(*) FROM audit_events"); }
  // The column name goes into the SQL as written, and the value is read back as an integer.
  std::int64_t session_value(const std::string& column) {
    return count("SELECT " + column + " FROM sessions WHERE id='" + std::string(kS) + "'");
  }
  // Returns the vocabulary terms still waiting for a decision, sorted so that the result does not
  // depend on the order in which they were proposed.
  std::vector<std::string> proposed() {
    std::vector<std::string> out;
    (void)vault_->with_connection([&](Connection& db) -> Status {
      auto stmt = TRY(db.prepare_or_error("SELECT term FROM clinician_vocabulary WHERE state='pending' ORDER BY term"));
      while (TRY(stmt.next_row())) out.push_back(stmt.text(0));
      return {};
    });
    return out;
  }
  // Without a second argument the input names no speaker as self, which matches the seeded
  // session.
  ds::UpdateSessionSpeakersInput speakers_input(std::vector<ds::SessionSpeakerRecord> speakers,
                                                std::optional<std::string> self = std::nullopt) {
    return {kS, std::move(speakers), std::move(self)};
  }
  // Must mirror the live speaker rows of SetUp, in order and in each field. Sending this list back
  // unchanged is expected to be no change at all, so the two have to be edited together.
  std::vector<ds::SessionSpeakerRecord> stored_speakers() {
    return {{"s1", "Me", ds::SpeakerRole::Therapist, 10},
            {"s2", "Ana", ds::SpeakerRole::Client, 200},
            {"s3", "Quiet", ds::SpeakerRole::Client, std::nullopt}};
  }
};

TEST_F(EditsTest, CorrectionsKeepOnlyWhatDiffersFromTheCommittedLine) {
  // The committed wording writes no row but still counts as a change.
  const auto events_before = events();
  auto same = sessions::save_transcript_correction(*vault_, correction("l2", std::nullopt, "I feel tired"));
  ASSERT_TRUE(same.has_value()) << same.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM transcript_corrections"), 0);
  // Both the returned revision and the session's own revision column go from 1 to 2, although no
  // correction row was written.
  EXPECT_EQ(same->revision, 2);
  EXPECT_EQ(session_value("revision"), 2);
  EXPECT_EQ(events(), events_before + 1);

  // Text first, then only a speaker: the row keeps the text and gains the speaker.
  ASSERT_TRUE(
      sessions::save_transcript_correction(*vault_, correction("l2", std::nullopt, "I feel tried")).has_value());
  auto both = sessions::save_transcript_correction(*vault_, correction("l2", "s1", std::nullopt));
  ASSERT_TRUE(both.has_value()) << both.error().message();
  // The row's own revision counts changes to this correction alone: 1 when the text was stored, 2
  // when the speaker was added.
  EXPECT_EQ(text("SELECT speaker_id || '|' || text || '|' || revision FROM transcript_corrections WHERE line_id='l2'"),
            "s1|I feel tried|2");
  // The returned line shows the corrected speaker and keeps the committed one beside it, so the
  // correction can be undone.
  EXPECT_EQ(both->lines[1].speaker, "s1");
  EXPECT_EQ(both->lines[1].original_speaker, "s2");
  EXPECT_EQ(both->lines[1].text, "I feel tried");

  // A speaker-only correction set back to the line's own speaker removes the row.
  ASSERT_TRUE(sessions::save_transcript_correction(*vault_, correction("l4", "s1", std::nullopt)).has_value());
  ASSERT_TRUE(sessions::save_transcript_correction(*vault_, correction("l4", "s2", std::nullopt)).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM transcript_corrections WHERE line_id='l4'"), 0);
  // Five saves raise the revision from 1 to 6. The save that wrote no row and the one that removed
  // a row count like the rest.
  EXPECT_EQ(session_value("transcript_revision"), 6);
}

TEST_F(EditsTest, CorrectionsProposeNewWordsOnce) {
  ASSERT_TRUE(
      sessions::save_transcript_correction(*vault_, correction("l2", std::nullopt, "I feel sertraline.")).has_value());
  EXPECT_EQ(proposed(), std::vector<std::string>{"sertraline"});
  // Taken after the first proposal, so an equal value at the end shows that the second save left
  // the vocabulary untouched.
  const auto revision = count("SELECT vocabulary_revision FROM workspace_settings");
  // Compared with the earlier correction: a change of letter case only proposes nothing.
  ASSERT_TRUE(
      sessions::save_transcript_correction(*vault_, correction("l2", std::nullopt, "I feel Sertraline.")).has_value());
  EXPECT_EQ(proposed(), std::vector<std::string>{"sertraline"});
  EXPECT_EQ(count("SELECT vocabulary_revision FROM workspace_settings"), revision);
}

// Runs refused corrections one after another on one session and checks after each that nothing was
// saved.
TEST_F(EditsTest, CorrectionRefusals) {
  struct Case {
    const char* name;
    ds::SaveTranscriptCorrectionInput input;
    std::string setup;
    WorkspaceErrorCode code;
    std::string message;
  };
  // The setups are not undone between cases, so those that change the session come last. In the
  // final case the session is both archived and deleted, and the answer is that it no longer
  // exists, so deletion takes precedence over the archived refusal. The first case names a speaker
  // whose row is stored but deleted, which does not count as part of the session.
  const std::vector<Case> cases{
      {"deleted speaker", correction("l1", "gone", std::nullopt), "", WorkspaceErrorCode::Validation,
       "Selected speaker is not part of this session."},
      {"missing line", correction("l9", std::nullopt, "x"), "", WorkspaceErrorCode::NotFound,
       "Transcript line does not exist."},
      {"no change", correction("l1", std::nullopt, std::nullopt), "", WorkspaceErrorCode::Validation,
       "Provide a speaker or text change to save."},
      {"archived", correction("l1", std::nullopt, "x"), "UPDATE sessions SET archived_at='t'",
       WorkspaceErrorCode::Conflict, "Restore this session before editing its transcript."},
      {"deleted session", correction("l1", std::nullopt, "x"), "UPDATE sessions SET deleted_at='t'",
       WorkspaceErrorCode::NotFound, "Session no longer exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setup.empty()) {
      ASSERT_TRUE(exec(c.setup).has_value());
    }
    expect_refused(sessions::save_transcript_correction(*vault_, c.input), c.code, c.message);
    EXPECT_EQ(session_value("transcript_revision"), 1);
    // A refusal is an ordinary answer and must leave the vault open for the next call.
    EXPECT_TRUE(vault_->ready());
  }
}

// Separates two counters: the session's revision rises with each real change, while the speaker
// revision rises only when a role, the self speaker or the set of speakers changes.
TEST_F(EditsTest, SpeakerRevisionCountsOnlyRosterChanges) {
  const auto events_before = events();
  // Sending the stored list back raises no revision and records no event, though the call
  // succeeds.
  auto unchanged = sessions::update_session_speakers(*vault_, speakers_input(stored_speakers()));
  ASSERT_TRUE(unchanged.has_value()) << unchanged.error().message();
  EXPECT_EQ(unchanged->revision, 1);
  EXPECT_EQ(events(), events_before);

  struct Step {
    const char* name;
    std::vector<ds::SessionSpeakerRecord> speakers;
    std::optional<std::string> self;
    std::int64_t speaker_revision;
  };
  auto renamed = stored_speakers();
  renamed[1].name = "Ana B";
  renamed[1].color = 120;
  // The order becomes s3, s2, s1. The later steps copy this list, so their indexes follow this
  // order and not the seeded one.
  std::swap(renamed[0], renamed[2]);
  auto role = renamed;
  role[1].role = ds::SpeakerRole::Other;
  // Leaves out index 0, which is s3 after the swap, and keeps s2 and s1.
  const std::vector removed{role[1], role[2]};
  // The steps build on each other, as each is compared with what the previous one stored. The new
  // name, colour and order leave the speaker revision at 0, then the role, the self speaker and
  // the removal raise it to 1, 2 and 3.
  const std::vector<Step> steps{
      {"rename, recolour, reorder", renamed, std::nullopt, 0},
      {"role", role, std::nullopt, 1},
      {"self", role, "s1", 2},
      {"removed", removed, "s1", 3},
  };
  std::int64_t revision = 1;
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto updated = sessions::update_session_speakers(*vault_, speakers_input(step.speakers, step.self));
    ASSERT_TRUE(updated.has_value()) << updated.error().message();
    EXPECT_EQ(updated->speakers, step.speakers);
    EXPECT_EQ(updated->speaker_revision, step.speaker_revision);
    // The session revision goes 2, 3, 4, 5, so the rename counts here although it does not count
    // as a speaker revision.
    EXPECT_EQ(updated->revision, ++revision);
    EXPECT_EQ(updated->self_speaker_id, step.self);
  }
  // Ordinals are rewritten from 0 in list order, so s1, second in the final list, gets 1.
  EXPECT_EQ(count("SELECT ordinal FROM session_speakers WHERE speaker_id='s1'"), 1);
  EXPECT_EQ(count("SELECT count(*) FROM session_speakers"), 2);  // rows are rewritten, the deleted one too
  EXPECT_EQ(events(), events_before + 4);
}

TEST_F(EditsTest, SpeakerRefusalsRollBackEverything) {
  auto self_client = stored_speakers();
  // s2 is stored as a client and is refused as the self speaker, while the previous test names the
  // therapist s1 without trouble.
  expect_refused(sessions::update_session_speakers(*vault_, speakers_input(self_client, "s2")),
                 WorkspaceErrorCode::Conflict, "The voice profile changed. Reload it before continuing.");
  // Gives the stored s3 an id with a leading space. The list sent next leaves that speaker out, so
  // the call has to remove a track with such an id, and it is refused.
  ASSERT_TRUE(exec("UPDATE session_speakers SET speaker_id=' s3' WHERE speaker_id='s3'").has_value());
  auto without_bad_track = stored_speakers();
  without_bad_track.pop_back();
  expect_refused(sessions::update_session_speakers(*vault_, speakers_input(without_bad_track)),
                 WorkspaceErrorCode::Conflict, "The voice profile changed. Reload it before continuing.");
  // All three speakers are still live and the revision is still 1, so the refused call left no
  // partial change behind.
  EXPECT_EQ(count("SELECT count(*) FROM session_speakers WHERE deleted_at IS NULL"), 3);
  EXPECT_EQ(session_value("revision"), 1);
  ASSERT_TRUE(exec("UPDATE sessions SET archived_at='t'").has_value());
  expect_refused(sessions::update_session_speakers(*vault_, speakers_input(stored_speakers())),
                 WorkspaceErrorCode::Conflict, "Restore this session before editing speakers.");
}

// Removing a speaker or changing a role also has to update the decisions, voice samples and
// profiles that came from that track.
TEST_F(EditsTest, SpeakerChangesKeepTheVoiceStoreInStep) {
  const std::string s(kS), c(kTestClient);
  const std::string profile_p = "bbbbbbbb-0000-4000-8000-000000000001",
                    profile_q = "bbbbbbbb-0000-4000-8000-000000000002";
  // Builds the SQL for one sample taken from a track of this session. Its source generation is 2,
  // the same value the session's transcription_generation is set to below.
  auto sample = [&](const std::string& id, const std::string& profile, const std::string& track) {
    return "INSERT INTO "
           "voice_samples(id,profile_id,vector,origin,source_session_id,source_generation,source_speaker_revision,"
           "source_track,start_sample,end_sample,voiced_samples,rms_dbfs,clipped_samples,speakers,created_at) VALUES "
           "('" +
           id + "','" + profile + "',zeroblob(768),'confirmed_session','" + s + "',2,0,'" + track +
           "',0,32000,1,-20,0,1,1);";
  };
  // Profile P gets samples from s3 and s2, profile Q one from s3 only, so removing s3 shrinks P
  // and empties Q. Track s3 has a decision in generation 2 and another in generation 1, to show
  // that only the current one is touched.
  ASSERT_TRUE(
      exec("UPDATE sessions SET transcription_generation = 2;"
           "INSERT INTO voice_profiles(id,subject,client_id,consent_sequence,fingerprint,status,revision,created_at,"
           "updated_at) VALUES ('" +
           profile_p + "','client','" + c + "',1,'" + std::string(64, 'a') + "','active',1,1,1),('" + profile_q +
           "','therapist',NULL,NULL,'" + std::string(64, 'b') + "','active',1,1,1);" +
           sample("cccccccc-0000-4000-8000-000000000001", profile_p, "s3") +
           sample("cccccccc-0000-4000-8000-000000000002", profile_p, "s2") +
           sample("cccccccc-0000-4000-8000-000000000003", profile_q, "s3") +
           "INSERT INTO session_speaker_decisions(session_id,generation,track,person,client_id,method,updated_at) "
           "VALUES "
           "('" +
           s + "',2,'s3','unknown',NULL,'manual',1),('" + s +
           "',1,'s3','unknown',NULL,'manual',1),"
           "('" +
           s + "',2,'s1','client','" + c + "','confirmed',1)")
          .has_value());
  // A decision giving the therapist's track to the client makes it analysable as the client.
  auto run = mood::begin_mood_analysis(*vault_, {kS, "s1"});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  ASSERT_TRUE(mood::finish_mood_run(*vault_, run->identity).value());

  auto changed = stored_speakers();
  changed.pop_back();                             // s3 leaves the session
  changed[0].role = ds::SpeakerRole::Unassigned;  // s1: a new manual decision
  auto updated = sessions::update_session_speakers(*vault_, speakers_input(changed));
  ASSERT_TRUE(updated.has_value()) << updated.error().message();
  // The generation 1 decision for s3 survives and the generation 2 one goes with the speaker. For
  // s1, the confirmed client decision is replaced by a manual one for an unknown person, which is
  // what the Unassigned role leads to.
  EXPECT_EQ(text("SELECT group_concat(generation || track || person || method, ' ') FROM "
                 "(SELECT * FROM session_speaker_decisions ORDER BY generation, track)"),
            "1s3unknownmanual 2s1unknownmanual");
  // Both samples taken from s3 are gone, whichever profile held them, and the one from s2 stays.
  EXPECT_EQ(text("SELECT group_concat(source_track) FROM voice_samples"), "s2");
  // P lost a sample but still has one, so it is kept and its revision goes from 1 to 2. Q lost its
  // only sample and is removed altogether.
  EXPECT_EQ(count("SELECT revision FROM voice_profiles WHERE id='" + profile_p + "'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM voice_profiles WHERE id='" + profile_q + "'"), 0);

  // A decision of the current generation alone marks the speakers as checked.
  ASSERT_TRUE(exec("DELETE FROM session_speakers; UPDATE sessions SET self_speaker_id = NULL").has_value());
  EXPECT_TRUE(sessions::get_session(*vault_, kS).value().speaker_identity_checked);
  // The decision of generation 1 is still stored after this, and it must not count, as the session
  // is at generation 2.
  ASSERT_TRUE(exec("DELETE FROM session_speaker_decisions WHERE generation = 2").has_value());
  EXPECT_FALSE(sessions::get_session(*vault_, kS).value().speaker_identity_checked);
}

// Gives every score of the moment the same value. The values used, 0.5 and 0.25, are exact in
// binary, so stored bytes can be compared without rounding.
dm::MoodMoment moment(const std::string& line, double start, double end, float value = 0.5f) {
  dm::MoodMoment out;
  out.line_id = line;
  out.start_seconds = start;
  out.end_seconds = end;
  out.probabilities.fill(value);
  return out;
}

// Follows three runs on one session to show when a result is stored, when it is turned away and
// when the session is free again.
TEST_F(EditsTest, MoodRunStoresOnlyWhileCurrent) {
  // The only line of s3 holds spaces, so there is nothing to analyse. s1 does have words but is
  // the therapist, and is refused for that reason.
  expect_refused(mood::begin_mood_analysis(*vault_, {kS, "s3"}), WorkspaceErrorCode::Validation,
                 "This speaker has no words to analyse.");
  expect_refused(mood::begin_mood_analysis(*vault_, {kS, "s1"}), WorkspaceErrorCode::Conflict,
                 "Confirm the client's speaker before starting this analysis.");
  auto run = mood::begin_mood_analysis(*vault_, {kS, "s2"});
  ASSERT_TRUE(run.has_value()) << run.error().message();
  // Only l2 and l4 belong to s2, so the run carries those two lines and the moments below use
  // their exact times.
  ASSERT_EQ(run->lines.size(), 2u);
  EXPECT_EQ(run->identity.generation, 1);
  expect_refused(mood::begin_mood_analysis(*vault_, {kS, "s2"}), WorkspaceErrorCode::Conflict,
                 "Mood analysis is already running for this session.");

  const std::vector moments{moment("l2", 4, 9.5), moment("l4", 12, 20, 0.25f)};
  std::stop_source cancel;
  // Storing a result also ends the run: the active flag drops to 0, and the later finish call for
  // the same identity returns false as there is nothing left to finish.
  ASSERT_TRUE(mood::persist_mood_analysis(*vault_, run->identity, moments, cancel.get_token()).value());
  EXPECT_EQ(session_value("mood_active"), 0);
  // Shows the first two scores as stored: 0.5 as a four-byte float with the lowest byte first is
  // 00 00 00 3F.
  EXPECT_EQ(text("SELECT hex(substr(probabilities,1,8)) FROM mood_moments WHERE line_id='l2'"), "0000003F0000003F");
  auto view = mood::get_mood_analysis(*vault_, kS);
  ASSERT_TRUE(view.has_value() && view->has_value()) << (view ? "" : view.error().message());
  EXPECT_EQ((*view)->speaker_id, "s2");
  EXPECT_FALSE((*view)->stale);
  EXPECT_EQ((*view)->policy_version, 1u);
  EXPECT_EQ((*view)->moment_count, 2u);
  EXPECT_FALSE(mood::finish_mood_run(*vault_, run->identity).value());

  // A second analysis replaces the first; a speaker edit in between makes it stale and stops the store.
  const auto first_id = text("SELECT id FROM mood_analyses");
  auto second = mood::begin_mood_analysis(*vault_, {kS, "s2"});
  ASSERT_TRUE(second.has_value());
  // Naming s1 as the self speaker changes the speaker revision while the second run is still
  // going.
  ASSERT_TRUE(sessions::update_session_speakers(*vault_, speakers_input(stored_speakers(), "s1")).has_value());
  // An outdated run gets false and not an error. It stays active after that, so the caller still
  // has to finish it before another can begin.
  EXPECT_FALSE(mood::persist_mood_analysis(*vault_, second->identity, moments, cancel.get_token()).value());
  EXPECT_EQ(session_value("mood_active"), 1);
  // The first analysis can still be read, since nothing replaced it, but it is marked as out of
  // date.
  EXPECT_TRUE((*mood::get_mood_analysis(*vault_, kS).value()).stale);
  EXPECT_TRUE(mood::finish_mood_run(*vault_, second->identity).value());
  EXPECT_FALSE(mood::finish_mood_run(*vault_, second->identity).value());

  auto third = mood::begin_mood_analysis(*vault_, {kS, "s2"});
  ASSERT_TRUE(third.has_value());
  // The second run's identity no longer matches, although the session does have an active run. The
  // third run must stay active and not be ended by the late caller.
  EXPECT_FALSE(mood::persist_mood_analysis(*vault_, second->identity, moments, cancel.get_token()).value());
  EXPECT_EQ(session_value("mood_active"), 1);
  ASSERT_TRUE(mood::persist_mood_analysis(*vault_, third->identity, moments, cancel.get_token()).value());
  // The third result has a new id and is the only one left, so a session keeps a single analysis.
  EXPECT_NE(text("SELECT id FROM mood_analyses"), first_id);
  EXPECT_EQ(count("SELECT count(*) FROM mood_analyses"), 1);
}

// Three different refusals hit the same run, which must survive them all without storing anything.
TEST_F(EditsTest, MoodPersistRefusalsWriteNothing) {
  auto run = mood::begin_mood_analysis(*vault_, {kS, "s2"});
  ASSERT_TRUE(run.has_value());
  std::stop_source cancel;
  // The duration is the end of the last line (20 s): a moment beyond it is refused.
  expect_refused(mood::persist_mood_analysis(*vault_, run->identity, {moment("l4", 12, 21)}, cancel.get_token()),
                 WorkspaceErrorCode::VaultError, "Mood analysis contains invalid timings or scores.");
  expect_refused(mood::persist_mood_analysis(*vault_, run->identity, {}, cancel.get_token()),
                 WorkspaceErrorCode::VaultError, "Mood analysis has invalid timing or no moments.");
  // The moment passed next is valid, so the stop request is the only cause for refusal. A stop
  // source cannot be reset, which is why this case comes last.
  cancel.request_stop();
  expect_refused(mood::persist_mood_analysis(*vault_, run->identity, {moment("l4", 12, 20)}, cancel.get_token()),
                 WorkspaceErrorCode::Cancelled, "Mood analysis cancelled.");
  EXPECT_EQ(count("SELECT count(*) FROM mood_analyses"), 0);
  // A refused or cancelled store does not end the run, so the caller still has to finish it.
  EXPECT_EQ(session_value("mood_active"), 1);
  // An existing session without an analysis gives a successful empty answer, whereas an unknown
  // session is an error.
  EXPECT_EQ(mood::get_mood_analysis(*vault_, kS).value(), std::nullopt);
  expect_refused(mood::get_mood_analysis(*vault_, "aaaaaaaa-0000-4000-8000-00000000000f"), WorkspaceErrorCode::NotFound,
                 "This session could not be found.");
  // 111 bytes cannot be a whole number of four-byte scores, as 27 take 108 and 28 take 112.
  EXPECT_EQ(mood::decode_scores(std::vector<std::uint8_t>(111)).error().message(), "Stored mood scores are invalid.");
}

// Two threads begin an analysis on the same session at the same moment, ten times over, and
// exactly one may succeed each time.
TEST_F(EditsTest, TwoMoodStartsOnOneSessionExactlyOneWins) {
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::barrier start(2);
    // Each slot starts as an error because the results are filled in only later. Each thread
    // writes its own slot, so the writes need no lock.
    std::array<Result<mood::MoodRun>, 2> results{std::unexpected(WorkspaceError::internal("")),
                                                 std::unexpected(WorkspaceError::internal(""))};
    {
      // The inner block matters: the threads are joined when this vector is destroyed at its end,
      // so both results are complete before they are read.
      std::vector<std::jthread> writers;
      for (int w = 0; w < 2; ++w) {
        writers.emplace_back([&, w] {
          // Holds each thread until both have arrived, so that the two calls overlap as closely as
          // possible.
          start.arrive_and_wait();
          results[w] = mood::begin_mood_analysis(*vault_, {kS, "s2"});
        });
      }
    }
    ASSERT_EQ((results[0] ? 1 : 0) + (results[1] ? 1 : 0), 1);
    EXPECT_EQ((results[0] ? results[1] : results[0]).error().message(),
              "Mood analysis is already running for this session.");
    // Finishes the winner's run, without which both starts of the next round would be refused.
    ASSERT_TRUE(mood::finish_mood_run(*vault_, (results[0] ? results[0] : results[1])->identity).value());
  }
  // Twenty starts were tried and ten succeeded, so a refused start does not use up a generation
  // number.
  EXPECT_EQ(session_value("mood_generation"), 10);
}

}  // namespace
}  // namespace talvorin::vault::testing
