// The clinician's review of a session's speakers on a real audited vault: the refusals checked
// before anything changes, the previous own track demoted when another becomes the clinician's,
// a merge moving lines and channels, a repeat that changes nothing, and the machine decisions
// of a voice check stored only over open tracks of a current snapshot.
#include <tuple>

#include "domain/voice/voice_inputs.hpp"
#include "tests/support/voice_vectors.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/consent/consent.hpp"
#include "vault/voice/review_store.hpp"
#include "vault/voice/store.hpp"

namespace talvorin::vault::testing {
namespace {

namespace dv = domain::voice;
namespace tv = talvorin::testing::voice;

// One fingerprint serves the enrollment, the snapshot, the decisions and the view below. A profile
// saved under another one would not count as usable.
const std::string kModel(dv::kCalibratedFingerprint);
constexpr const char* kSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// Compared as a whole error, so the kind of refusal has to match as well as the message.
const WorkspaceError kChanged = WorkspaceError::conflict("The voice profile changed. Reload it before continuing.");

// Rows are seeded with plain SQL and changed through the voice API. There is one session in the
// vault, which is why the helper queries can leave out a session filter.
class VoiceReviewStoreTest : public TranscriptsTest {
 protected:
  // Ten seconds of audio, three speakers on channels 0 to 2, spk-a the clinician's own track.
  void SetUp() override {
    // The base fixture comes first, because everything below uses its vault, and the session row
    // names its client.
    TranscriptsTest::SetUp();
    const std::string session(kSession);
    // 480000 frames at 48000 a second make the ten seconds. Parent rows come before the rows that
    // refer to them: audio, session, transcript, then its channels, turns and lines.
    std::string sql =
        "INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,channels,"
        "codec,pcm_frames,created_at,updated_at) VALUES "
        "('10000000-0000-4000-8000-000000000001','a',0,65536,'',10,48000,1,'aac',480000,'t','t');"
        "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,status,"
        "source_name,self_speaker_id,created_at,updated_at) VALUES ('" +
        session + "','" + kTestClient +
        "','10000000-0000-4000-8000-000000000001','recorded','Follow-up','2026-01-01',10,'Transcript "
        "ready','','spk-a','t','t');"
        "INSERT INTO transcripts(id,session_id,origin,speech_engine_version,asr_model_id,asr_revision,"
        "diarizer_model_id,diarizer_revision,compute_units,attribution_policy_version,created_at,updated_at) VALUES "
        "('t1','" +
        session + "','full','1','a','1','d','1','cpu',1,'t','t');";
    // The channel number also gives the ordinal, the line id and the times: channel 2 is spk-c,
    // who speaks line l2 from 6 to 9 seconds.
    for (const auto& [channel, speaker] :
         std::vector<std::tuple<int, std::string>>{{0, "spk-a"}, {1, "spk-b"}, {2, "spk-c"}}) {
      const std::string c = std::to_string(channel);
      sql += "INSERT INTO transcript_channels(transcript_id,channel,speaker_id) VALUES ('t1'," + c + ",'" + speaker +
             "');INSERT INTO session_speakers(session_id,speaker_id,ordinal,name,role,updated_at) VALUES ('" + session +
             "','" + speaker + "'," + c + ",'" + speaker +
             "','Unassigned','t');INSERT INTO transcript_turns(transcript_id,turn_index,channel,start_sec,end_sec) "
             "VALUES ('t1'," +
             c + "," + c + "," + std::to_string(channel * 3) + "," + std::to_string(channel * 3 + 3) +
             ");INSERT INTO transcript_lines(session_id,line_id,ordinal,start_sec,end_sec,speaker_id,text,"
             "vocabulary_marks) VALUES ('" +
             session + "','l" + c + "'," + c + "," + std::to_string(channel * 3) + "," +
             std::to_string(channel * 3 + 3) + ",'" + speaker + "','line " + c + "','[]');";
    }
    ASSERT_TRUE(exec(sql).has_value());
    // Speaker review needs the consent for transcription, and using voices needs the one for
    // recording too.
    grant(session, "transcription_and_analysis");
    grant(session, "recording");
  }
  // Read from the vault at each call, so a test can keep an old version and compare it with a
  // later one.
  dv::VoiceSessionVersion version() {
    return voice::voice_session_version(*vault_, *domain::Uuid::parse(kSession)).value();
  }
  // The version and the close generation are taken at the moment of the call, so a refusal here
  // comes from the rows. The value is true when something changed and false when the rows were
  // already in force.
  Result<bool> review(std::vector<dv::ReviewVoiceSpeakerRow> rows) {
    return voice::review_voice_speakers(*vault_, {version(), std::move(rows)}, vault_->close_generation());
  }
  // Gives name, role and a deleted flag in one string: "Speaker 1/Other/0" is a live speaker, and
  // a 1 at the end means the row is kept but marked deleted.
  std::string speaker(const std::string& id) {
    return text("SELECT name||'/'||role||'/'||(deleted_at IS NOT NULL) FROM session_speakers WHERE speaker_id='" + id +
                "'");
  }
  std::string own() { return text("SELECT self_speaker_id FROM sessions"); }
  // A speaker who is someone else takes part as a guest, whose consent the session then needs.
  void guest_consents(const std::string& speaker) {
    namespace dc = domain::consent;
    // Consent is set against the revision just read, and the change is keyed by the guest's own
    // track id.
    const auto current = consent::session_consent(*vault_, kSession).value();
    const dc::ConsentChange change{dc::ConsentParticipant::guest(speaker), dc::ConsentScope::TranscriptionAndAnalysis,
                                   dc::ConsentDecision::Granted};
    ASSERT_TRUE(consent::set_session_consent(*vault_, {kSession, current.revision, {change}}).has_value());
  }
};

using P = dv::VoicePersonChoice;

TEST_F(VoiceReviewStoreTest, RefusalsComeFirstAndChangeNothing) {
  // Taken before the first refusal, so that the comparison at the end covers every case together.
  const auto before = version();
  const std::string merged_twice = "Choose one speaker to merge into, not another merged speaker.";
  const std::string two_clinicians = "Only one speaker can be you. Merge the other voices into that speaker.";
  struct Case {
    const char* name;
    std::vector<dv::ReviewVoiceSpeakerRow> rows;
    WorkspaceError want;
  };
  // In the chain, spk-a goes into spk-b while spk-b goes into spk-c, so spk-a's target would
  // vanish in the same review. A merge into itself gets the same message, since its target is a
  // merged track as well.
  const std::vector<Case> cases{
      {"no rows", {}, kChanged},
      {"a track twice", {{"spk-a", P::Therapist, {}}, {"spk-a", P::Client, {}}}, kChanged},
      {"a track not in the transcript", {{"spk-z", P::Client, {}}}, kChanged},
      {"a merge into a merged track",
       {{"spk-a", P::Therapist, "spk-b"}, {"spk-b", P::Client, "spk-c"}},
       WorkspaceError::conflict(merged_twice)},
      {"a merge into itself", {{"spk-a", P::Therapist, "spk-a"}}, WorkspaceError::conflict(merged_twice)},
      {"two clinicians",
       {{"spk-a", P::Therapist, {}}, {"spk-b", P::Therapist, {}}},
       WorkspaceError::conflict(two_clinicians)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(review(c.rows).error(), c.want) << c.name;
  }
  // The version is current and the row valid, so the generation alone can refuse this call. It
  // differs from the vault's by one, as for a review begun before the vault was closed.
  EXPECT_EQ(
      voice::review_voice_speakers(*vault_, {before, {{"spk-a", P::Therapist, {}}}}, vault_->close_generation() + 1)
          .error(),
      WorkspaceError::conflict("Unlock Talvorin before reviewing speakers."));
  EXPECT_EQ(version(), before);
  EXPECT_EQ(count("SELECT count(*) FROM session_speaker_decisions"), 0);
}

// The steps build on each other: the second review must find the state of the first, and the merge
// starts from the settled version.
TEST_F(VoiceReviewStoreTest, AssignmentsDemoteTheOldOwnTrackMergeAndRepeatNothing) {
  // spk-b becomes the clinician's: spk-a, the old own track, is no longer anyone's.
  ASSERT_TRUE(review({{"spk-b", P::Therapist, {}}}).value());
  EXPECT_EQ(own(), "spk-b");
  // The row for spk-a was not in the review. It still loses the name it was seeded with and gets
  // the role Other, because two tracks can't both be the clinician's.
  EXPECT_EQ(speaker("spk-a"), "Speaker 1/Other/0");
  // The demotion is stored as a confirmed decision that the person is unknown, which is different
  // from having no decision at all.
  EXPECT_EQ(text("SELECT person||'/'||method FROM session_speaker_decisions WHERE track='spk-a'"), "unknown/confirmed");
  EXPECT_EQ(text("SELECT person||'/'||method FROM session_speaker_decisions WHERE track='spk-b'"),
            "therapist/confirmed");
  // Two tracks changed in one review, yet there is one event. The count is taken before the
  // guest's consent is recorded and is compared again after the repeat.
  const auto events = count("SELECT count(*) FROM audit_events WHERE kind='transcript_corrected'");
  guest_consents("spk-a");
  EXPECT_EQ(events, 1);

  // The same again changes nothing and records nothing.
  const auto settled = version();
  // False is a success with nothing to do. The version and the event count below show that no
  // revision moved either.
  EXPECT_FALSE(review({{"spk-b", P::Therapist, {}}}).value());
  EXPECT_EQ(version(), settled);
  EXPECT_EQ(count("SELECT count(*) FROM audit_events WHERE kind='transcript_corrected'"), events);

  // spk-c is the client's, and spk-a's voice was the client's too.
  ASSERT_TRUE(review({{"spk-c", P::Client, {}}, {"spk-a", P::Client, "spk-c"}}).value());
  EXPECT_EQ(speaker("spk-c"), "Ana/Client/0");
  // The merged speaker's row stays with its last name and role and is only marked deleted.
  EXPECT_EQ(speaker("spk-a"), "Speaker 1/Other/1");
  // One line was spk-c's own and one came over from spk-a; the same holds for the channels.
  EXPECT_EQ(count("SELECT count(*) FROM transcript_lines WHERE speaker_id='spk-c'"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM transcript_channels WHERE speaker_id='spk-c'"), 2);
  // The confirmed decision from the first review goes with the merged track, since no track is
  // left for it to describe.
  EXPECT_EQ(count("SELECT count(*) FROM session_speaker_decisions WHERE track='spk-a'"), 0);
  // Moving lines changes the transcript, so its revision goes up, by one for the whole review.
  EXPECT_EQ(version().transcript_revision, settled.transcript_revision + 1);
  EXPECT_EQ(own(), "spk-b");
}

TEST_F(VoiceReviewStoreTest, MachineDecisionsAreStoredOnlyOverOpenTracksOfACurrentSnapshot) {
  // The suggestion for spk-b rests on an enrolled profile, so one has to exist before the snapshot
  // is taken. No expected revision is given because there is no earlier row.
  ASSERT_TRUE(voice::save_therapist_enrollment(*vault_, tv::therapist_write(kModel, std::nullopt), kModel,
                                               vault_->close_generation(), {})
                  .has_value());
  const auto snapshot = voice::voice_identity_input(*vault_, version(), kModel).value();
  // Asserted, not expected, because the next lines index into the tracks.
  ASSERT_EQ(snapshot.tracks.size(), 3U);
  ASSERT_TRUE(snapshot.tracks[0].person.has_value());  // the own track is settled
  const auto revision = snapshot.profiles.at(0).revision;
  // The list covers all three tracks, the settled one included, to show that the store does the
  // filtering. The suggestion carries a score, a margin and the profile revision read from the
  // snapshot; the other two leave these empty.
  const std::vector<dv::TrackDecision> decisions{
      {"spk-a", dv::SpeakerIdentity::therapist(), dv::DecisionKind::Manual, {}, {}, {}, {}},
      {"spk-b", dv::SpeakerIdentity::therapist(), dv::DecisionKind::Suggested, 0.9, 0.3, revision, 1},
      {"spk-c", dv::SpeakerIdentity::unknown(), dv::DecisionKind::Unknown, {}, {}, {}, {}}};
  // Decisions and model stay the same in every call, so a different outcome comes from the
  // snapshot, the generation or the stop token.
  const auto save = [&](const dv::VoiceIdentityInput& taken, std::uint64_t generation, std::stop_token stop) {
    return voice::save_voice_decisions(*vault_, taken, decisions, kModel, generation, stop);
  };
  std::stop_source stopped;
  stopped.request_stop();
  // A requested stop gives false and not an error: the caller learns that nothing was stored.
  EXPECT_FALSE(save(snapshot, vault_->close_generation(), stopped.get_token()).value());
  // A changed generation is also a quiet false here, while the clinician's own review gets a
  // conflict for it.
  EXPECT_FALSE(save(snapshot, vault_->close_generation() + 1, {}).value());
  EXPECT_EQ(count("SELECT count(*) FROM session_speaker_decisions"), 0);

  EXPECT_TRUE(save(snapshot, vault_->close_generation(), {}).value());
  EXPECT_EQ(count("SELECT count(*) FROM session_speaker_decisions"), 2);  // nothing for the settled own track
  EXPECT_EQ(text("SELECT person||'/'||method FROM session_speaker_decisions WHERE track='spk-b'"),
            "therapist/suggested");
  // Both rows are written as one change, so the speaker revision moves by one and not by two.
  EXPECT_EQ(version().speaker_revision, snapshot.version.speaker_revision + 1);
  // The snapshot is stale now that the speakers moved on.
  EXPECT_FALSE(save(snapshot, vault_->close_generation(), {}).value());

  const auto view = voice::session_voice_view(*vault_, *domain::Uuid::parse(kSession), kModel).value();
  // A suggestion fills suggested_person and leaves person empty, so it can't be taken for a
  // settled answer. The own track shows as Manual although no decision row was stored for it; it
  // is settled by the session's own speaker id.
  EXPECT_EQ(view.tracks[1].method, dv::DecisionKind::Suggested);
  EXPECT_EQ(view.tracks[1].suggested_person, P::Therapist);
  EXPECT_EQ(view.tracks[1].person, std::nullopt);
  EXPECT_EQ(view.tracks[0].person, P::Therapist);
  EXPECT_EQ(view.tracks[0].method, dv::DecisionKind::Manual);
  EXPECT_EQ(view.tracks[2].quote, "line 2");
  // The one turn of spk-c runs from 6 to 9 seconds.
  EXPECT_DOUBLE_EQ(view.tracks[2].talk_seconds, 3.0);
}

}  // namespace
}  // namespace talvorin::vault::testing
