// The voice store on a real audited vault: the clinician's setup and enrollment, the voice
// settings, a client's voice status, the strict profile reader, the removal rules with their
// decisions and events, and the files left after a voice is forgotten.
#include <openssl/evp.h>

#include <fstream>
#include <functional>
#include <iterator>
#include <tuple>

#include "domain/consent/consent_inputs.hpp"
#include "domain/consent/consent_record.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "tests/support/voice_vectors.hpp"
#include "tests/vault/sessions/transcripts_fixture.hpp"
#include "vault/clients/clients.hpp"
#include "vault/consent/consent.hpp"
#include "vault/sessions/session_changes.hpp"
#include "vault/voice/profiles.hpp"
#include "vault/voice/removal.hpp"
#include "vault/voice/session.hpp"
#include "vault/voice/store.hpp"

namespace talvorin::vault::testing {
namespace {

namespace dv = domain::voice;
namespace dc = domain::consent;
namespace tv = talvorin::testing::voice;

// Two fingerprints that differ are enough to play the voice model in use and a later one.
const std::string kFingerprint(64, 'a');
const std::string kNewModel(64, 'b');
constexpr const char* kSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// One message answers stale revisions, wrong sample counts and malformed versions, so the tests
// tell these apart by how each input is built.
const std::string kConflict = "The voice profile changed. Reload it before continuing.";
const std::string kStored = "The saved voice profile could not be read.";

// The tests act through the store's own calls. Plain SQL is used for states that would otherwise
// take a whole voice check to reach, and for damaged rows.
class VoiceStoreTest : public TranscriptsTest {
 protected:
  // Lists the audit kinds in order of sequence, joined by commas. With no events group_concat
  // gives NULL, which coalesce turns into an empty string.
  std::string kinds() {
    return text("SELECT coalesce(group_concat(kind, ','),'') FROM (SELECT kind FROM audit_events ORDER BY seq)");
  }
  // Pass no expected revision for the first enrollment and the stored revision for a later one.
  // The seed picks the vectors, so a test can tell which enrollment it reads back. The result is
  // the new revision, or -1 after a failure that has already been reported.
  std::int64_t enroll(std::optional<std::int64_t> expected, std::uint32_t seed = 7) {
    auto saved = voice::save_therapist_enrollment(*vault_, tv::therapist_write(kFingerprint, expected, seed),
                                                  kFingerprint, vault_->close_generation(), {});
    EXPECT_TRUE(saved.has_value()) << (saved ? "" : saved.error().message());
    return saved.value_or(-1);
  }
  dv::VoiceSettings settings(const std::string& fingerprint = kFingerprint) {
    return voice::voice_settings(*vault_, fingerprint).value();
  }
  // Read it before a voice is forgotten: the row is gone afterwards, while the audit event still
  // names this id.
  std::string profile_id() { return text("SELECT id FROM voice_profiles WHERE subject='therapist'"); }
  // A session decision row at the session's current generation.
  void decide(const std::string& track, const std::string& person, const std::string& method,
              const std::string& profile) {
    // Machine methods carry a score, a margin and a policy version; human ones leave them NULL. So
    // "suggested" stores 0.9, 0.4, the profile at revision 1 and policy 1, while "confirmed"
    // stores just the profile and its revision.
    const bool machine = method == "suggested" || method == "automatic";
    // The generation is written as 0, which fits sessions from add_session as long as a test
    // doesn't raise it. The client is NULL, so this helper is for decisions about the clinician.
    ASSERT_TRUE(exec("INSERT INTO session_speaker_decisions(session_id,generation,track,person,client_id,method,"
                     "score,margin,profile_id,profile_revision,policy_version,updated_at) VALUES ('" +
                     std::string(kSession) + "',0,'" + track + "','" + person + "',NULL,'" + method + "'," +
                     (machine ? "0.9,0.4,'" + profile + "',1,1" : "NULL,NULL,'" + profile + "',1,NULL") + ",0)")
                    .has_value());
  }
};

TEST_F(VoiceStoreTest, FreshWorkspaceNeedsSetupAndSkippingIsRecorded) {
  const auto fresh = settings();
  // Comparing the dumped text pins the key names, their order and the explicit null for a profile
  // that doesn't exist.
  EXPECT_EQ(fresh.to_json().dump(),
            R"({"revision":1,"clientVoiceRecognition":true,"therapist":"required","therapistRevision":null,)"
            R"("therapistSamples":0})");
  // Skipping twice is allowed and gives the same state, but each call leaves its own event.
  EXPECT_EQ(voice::skip_voice_setup(*vault_, kFingerprint).value(), dv::VoiceSetupState::Skipped);
  EXPECT_EQ(voice::skip_voice_setup(*vault_, kFingerprint).value(), dv::VoiceSetupState::Skipped);
  EXPECT_EQ(kinds(), "voice_setup_skipped,voice_setup_skipped");
  EXPECT_EQ(settings().revision, 1);  // skipping changes no settings revision
}

TEST_F(VoiceStoreTest, EnrollmentReplacesSamplesUnderRevisions) {
  // Skipped first so that the flag is set and the enrollment has something to clear.
  ASSERT_TRUE(voice::skip_voice_setup(*vault_, kFingerprint).has_value());
  EXPECT_EQ(enroll(std::nullopt), 1);
  EXPECT_EQ(voice::voice_setup_state(*vault_, kFingerprint).value(), dv::VoiceSetupState::Enrolled);
  EXPECT_EQ(count("SELECT voice_setup_skipped FROM workspace_settings"), 0);
  // The id and creation time are kept aside to show that a second enrollment updates the row and
  // does not replace it.
  const std::string id = profile_id();
  const auto created = count("SELECT created_at FROM voice_profiles");

  // Expects revision 1 and gives 2. The other seed yields vectors that differ from those of the
  // first enrollment.
  EXPECT_EQ(enroll(1, 40), 2);
  EXPECT_EQ(profile_id(), id);
  EXPECT_EQ(count("SELECT created_at FROM voice_profiles"), created);
  // Two and not four: the new samples take the place of the old ones.
  EXPECT_EQ(count("SELECT count(*) FROM voice_samples"), 2);
  auto profile = vault_->with_connection(
      [](Connection& db) { return voice::read_profile(db, dv::VoiceSubject::therapist(), kFingerprint); });
  // Two layers are checked: the read succeeded, and it found a profile. A missing profile would be
  // a successful read of nothing.
  ASSERT_TRUE(profile.has_value() && profile->has_value());
  // Two unit vectors have a dot product of 1 only when they point the same way, so this sample
  // comes from seed 40. The tolerance allows for rounding.
  EXPECT_NEAR(dv::VoiceVector::dot((*profile)->samples[0].vector, tv::unit_vector(40)), 1.0, 1e-6);
  EXPECT_EQ(kinds(), "voice_setup_skipped,voice_profile_enrolled,voice_profile_enrolled");

  // Each case is wrong in one respect and right in the others. The profile stands at revision 2,
  // so 2 is the expected revision wherever the revision isn't what is tested.
  struct Case {
    const char* name;
    dv::ProfileWrite write;
    std::string fingerprint;
    std::uint64_t generation;
    WorkspaceError want;
  };
  // An enrollment is made of exactly two samples; one is taken away here and one is added below.
  auto one_sample = tv::therapist_write(kFingerprint, 2);
  one_sample.samples.pop_back();
  auto three = tv::therapist_write(kFingerprint, 2);
  three.samples.push_back(tv::enrollment_sample(1, 90, 0x30));
  const auto generation = vault_->close_generation();
  // The cases are pushed one by one so that the writes can be moved in; a braced list would copy
  // them.
  std::vector<Case> cases;
  cases.push_back({"no expected revision while a row exists", tv::therapist_write(kFingerprint, std::nullopt),
                   kFingerprint, generation, WorkspaceError::conflict(kConflict)});
  cases.push_back({"stale revision", tv::therapist_write(kFingerprint, 1), kFingerprint, generation,
                   WorkspaceError::conflict(kConflict)});
  cases.push_back({"one sample", std::move(one_sample), kFingerprint, generation, WorkspaceError::conflict(kConflict)});
  cases.push_back({"three samples", std::move(three), kFingerprint, generation, WorkspaceError::conflict(kConflict)});
  // The samples were made with the old fingerprint while the caller now runs the new one, so the
  // voice has to be checked again.
  cases.push_back({"older voice model", tv::therapist_write(kFingerprint, 2), kNewModel, generation,
                   WorkspaceError::validation("Check your voice again before saving it.")});
  cases.push_back({"workspace closed since setup began", tv::therapist_write(kFingerprint, 2), kFingerprint,
                   generation + 1, WorkspaceError::conflict("Voice setup changed. Start the check again.")});
  // The reference isn't const because each write is moved out into the call.
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto saved = voice::save_therapist_enrollment(*vault_, std::move(c.write), c.fingerprint, c.generation, {});
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error(), c.want);
  }
  // Still revision 2 and the three events from before the cases, so the refusals wrote neither a
  // profile nor an event.
  EXPECT_EQ(count("SELECT revision FROM voice_profiles"), 2);
  EXPECT_EQ(count("SELECT count(*) FROM audit_events"), 3);

  // A new voice model: the profile is no longer usable, its row still counts for revisions.
  const auto after_update = settings(kNewModel);
  EXPECT_EQ(after_update.therapist, dv::VoiceSetupState::Required);
  EXPECT_EQ(after_update.therapist_samples, 0);
  // Reported even though the samples can't be used, because the next enrollment has to name this
  // revision to replace the row.
  EXPECT_EQ(after_update.therapist_revision, 2);
}

// Each case damages the samples inside a transaction, reads them there and rolls back, so the next
// case starts again from a good profile.
TEST_F(VoiceStoreTest, ReaderRefusesMalformedSamples) {
  enroll(std::nullopt);
  const std::string id = profile_id();
  const auto read = [&] {
    return vault_->with_connection(
        [](Connection& db) { return voice::read_profile(db, dv::VoiceSubject::therapist(), kFingerprint); });
  };
  struct Case {
    const char* name;
    std::string sql;
  };
  // The table's own checks would refuse an unknown origin or too many voiced samples, so they are
  // switched off to put the reader itself to the test. The vector of zeros needs no such step.
  const std::vector<Case> cases{
      {"vector of zero length (not unit)", "UPDATE voice_samples SET vector=zeroblob(768)"},
      {"unknown origin", "PRAGMA ignore_check_constraints=ON; UPDATE voice_samples SET origin='guess'"},
      {"quality beyond the window",
       "PRAGMA ignore_check_constraints=ON; UPDATE voice_samples SET voiced_samples=999999"},
      {"no samples", "DELETE FROM voice_samples"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The change is rolled back after the read: the body's refusal ends the transaction.
    std::optional<Result<std::optional<dv::VoiceProfile>>> read_back;
    auto rolled_back = vault_->with_write_connection([&](Connection& db) -> Status {
      // If the damaging statement fails, the body ends here and read_back stays empty, which the
      // assertion on it below reports.
      TRY_VOID(db.exec_or_error(c.sql));
      read_back = voice::read_profile(db, dv::VoiceSubject::therapist(), kFingerprint);
      // The error is deliberate: a body that returned success would commit the damage.
      return std::unexpected(WorkspaceError::internal("roll back"));
    });
    // A refusal is expected here in every case. Whether the reader ran at all is shown by
    // read_back, and what it said by the result inside.
    ASSERT_FALSE(rolled_back.has_value());
    ASSERT_TRUE(read_back.has_value()) << rolled_back.error().message();
    ASSERT_FALSE(read_back->has_value());
    EXPECT_EQ(read_back->error().message(), kStored);
  }
  // The setting belongs to the connection and isn't undone by a rollback, so it has to be reset
  // before the table's limits are tested.
  ASSERT_TRUE(exec("PRAGMA ignore_check_constraints=OFF").has_value());
  // Reads well again, which shows that each case was rolled back.
  EXPECT_TRUE(read().has_value());
  // The table itself holds at most six samples.
  auto seventh = exec(
      "INSERT INTO voice_samples SELECT lower(hex(randomblob(18))),profile_id,vector,'enrollment',clip,NULL,NULL,NULL,"
      "NULL,start_sample,end_sample,created_at,voiced_samples,rms_dbfs,clipped_samples,speakers FROM voice_samples; "
      "INSERT INTO voice_samples SELECT lower(hex(randomblob(18))),profile_id,vector,'enrollment',clip,NULL,NULL,NULL,"
      "NULL,start_sample,end_sample,created_at,voiced_samples,rms_dbfs,clipped_samples,speakers FROM voice_samples");
  EXPECT_FALSE(seventh.has_value());  // the second insert would reach a seventh sample
  // The first insert doubles two samples to four and the second would make eight. Two remain, so
  // the refused batch leaves nothing of its first insert either.
  EXPECT_EQ(count("SELECT count(*) FROM voice_samples WHERE profile_id='" + id + "'"), 2);
}

// Two decisions name the same person and profile and differ only in method, so what happens to
// each depends on whether a machine or a human decided.
TEST_F(VoiceStoreTest, ForgettingRetiresMachineDecisionsAndKeepsHumanOnes) {
  add_session(kSession, "Audio ready");
  enroll(std::nullopt);
  const std::string id = profile_id();
  decide("spk-a", "therapist", "suggested", id);
  decide("spk-b", "therapist", "confirmed", id);

  // The profile is at revision 1, so 2 does not match. Leaving out the client means the
  // clinician's own voice.
  const dv::ForgetVoiceInput stale{std::nullopt, 2};
  EXPECT_EQ(voice::forget_voice_profile(*vault_, stale, kFingerprint, vault_->close_generation()).error(),
            WorkspaceError::conflict(kConflict));
  // Here the revision is right and the generation is not, so this refusal is separate from the one
  // above.
  EXPECT_EQ(
      voice::forget_voice_profile(*vault_, {std::nullopt, 1}, kFingerprint, vault_->close_generation() + 1).error(),
      WorkspaceError::conflict("Unlock Talvorin before forgetting a voice."));

  auto forgotten = voice::forget_voice_profile(*vault_, {std::nullopt, 1}, kFingerprint, vault_->close_generation());
  ASSERT_TRUE(forgotten.has_value()) << forgotten.error().message();
  // Lists the sessions whose decisions changed, so that a caller knows what to load again.
  EXPECT_EQ(forgotten->sessions, std::vector<std::string>{kSession});
  // Forgetting one's own voice counts as a choice, so the setup isn't asked for again. The
  // settings revision moves with it, and the therapist revision is empty because the row is gone.
  EXPECT_EQ(forgotten->settings.therapist, dv::VoiceSetupState::Skipped);
  EXPECT_EQ(forgotten->settings.revision, 2);
  EXPECT_EQ(forgotten->settings.therapist_revision, std::nullopt);
  EXPECT_EQ(count("SELECT count(*) FROM voice_samples"), 0);
  // A suggestion rested on the voice alone, so it falls back to unknown and lets go of the
  // profile.
  EXPECT_EQ(text("SELECT person||'/'||method||'/'||coalesce(profile_id,'-') FROM session_speaker_decisions "
                 "WHERE track='spk-a'"),
            "unknown/unknown/-");
  // A confirmed person stays. Just the link to the profile is cleared, since that profile no
  // longer exists.
  EXPECT_EQ(text("SELECT person||'/'||method||'/'||coalesce(profile_id,'-') FROM session_speaker_decisions "
                 "WHERE track='spk-b'"),
            "therapist/confirmed/-");
  // Both rows of the session changed, but its speaker revision moved once, from 0 to 1.
  EXPECT_EQ(count(std::string("SELECT speaker_revision FROM sessions WHERE id='") + kSession + "'"), 1);
  EXPECT_EQ(kinds(), "voice_profile_enrolled,voice_profile_forgotten");
  // The event names the forgotten profile by the id it had, which can no longer be looked up in
  // the table.
  EXPECT_EQ(text("SELECT object_id FROM audit_events ORDER BY seq DESC LIMIT 1"), id);
}

// Removal also follows from consent: the clinician withdraws voice recognition in one session, and
// the stored profile goes with it.
TEST_F(VoiceStoreTest, WithdrawingVoiceConsentRemovesTheStoredVoice) {
  add_session(kSession, "Audio ready");
  enroll(std::nullopt);
  const auto consent = consent::session_consent(*vault_, kSession).value();
  // The change is made against the consent revision read just before.
  auto withdrawn = consent::set_session_consent(
      *vault_, dc::SetSessionConsentInput{kSession,
                                          consent.revision,
                                          {{dc::ConsentParticipant::therapist(), dc::ConsentScope::VoiceRecognition,
                                            dc::ConsentDecision::Withdrawn}}});
  ASSERT_TRUE(withdrawn.has_value()) << withdrawn.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM voice_profiles"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM voice_samples"), 0);
  // The voice goes first and the withdrawal is recorded after it, so the order of the events is
  // part of what is tested.
  EXPECT_EQ(kinds(), "voice_profile_enrolled,voice_profile_forgotten,consent_withdrawn");
  // Unlike the clinician's own forgetting, the setup is asked for again.
  EXPECT_EQ(settings().therapist, dv::VoiceSetupState::Required);
}

// Two samples of one client's profile come from different tracks of one session. Taking them away
// one after the other shows both outcomes: a profile that shrinks and a profile that ends.
TEST_F(VoiceStoreTest, RemovingSourceSamplesMovesRevisionsAndDropsEmptyProfiles) {
  add_session(kSession, "Audio ready");
  const std::string profile = "a1b2c3d4-0000-4000-8000-000000000001";
  // Starts at revision 3, so that a step to 4 can't be mistaken for a new profile at its first
  // revision.
  ASSERT_TRUE(exec("INSERT INTO voice_profiles(id,subject,client_id,consent_sequence,fingerprint,status,revision,"
                   "created_at,updated_at) VALUES ('" +
                   profile + "','client','" + kTestClient + "',1,'" + kFingerprint + "','active',3,0,0)")
                  .has_value());
  std::vector<std::uint8_t> bytes(dv::kVectorBytes);
  // write_bytes takes a span of fixed size, so the buffer must hold exactly kVectorBytes.
  tv::unit_vector(3).write_bytes(std::span<std::uint8_t, dv::kVectorBytes>(bytes.data(), bytes.size()));
  std::string hex;
  for (auto b : bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    // The high half of the byte comes first: 0x3f becomes "3f". The text then goes into the SQL as
    // a blob literal.
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  // The samples differ in their track and their random id, so the track alone decides which one a
  // removal takes.
  for (const char* track : {"spk-a", "spk-b"}) {
    ASSERT_TRUE(exec(std::string("INSERT INTO voice_samples(id,profile_id,vector,origin,clip,source_session_id,"
                                 "source_generation,source_speaker_revision,source_track,start_sample,end_sample,"
                                 "created_at,voiced_samples,rms_dbfs,clipped_samples,speakers) VALUES "
                                 "(lower(hex(randomblob(18))),'") +
                     profile + "',x'" + hex + "','confirmed_session',NULL,'" + kSession + "',0,0,'" + track +
                     "',0,48000,0,40000,-20,0,1)")
                    .has_value());
  }
  const auto session = domain::Uuid::parse(kSession).value();
  // Runs one removal as its own audited transaction. The head that comes back is handed on, so
  // that events recorded by the removal stay part of the audit chain. A refusal leaves through TRY
  // before the head is touched.
  const auto run = [&](std::string_view track, std::optional<dv::VoiceSubject> kept) {
    return with_audited_transaction(*vault_, [&](Connection& tx, da::AuditHead& head) -> Result<voice::RemovalResult> {
      auto removed = TRY(voice::remove_track_samples(tx, session, track, kept, 5, head));
      head = removed.head;
      return removed;
    });
  };
  // The track has a leading space. It is refused as malformed, not treated as a track without
  // samples.
  EXPECT_EQ(run(" spk-a", std::nullopt).error(), WorkspaceError::conflict(kConflict));
  // The kept subject's own profile is left alone.
  ASSERT_TRUE(run("spk-a", dv::VoiceSubject::client(domain::Uuid::parse(kTestClient).value())).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM voice_samples"), 2);

  // With nobody kept, the sample goes. One sample is left, so the profile stays and moves from
  // revision 3 to 4, and no event is recorded.
  ASSERT_TRUE(run("spk-a", std::nullopt).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM voice_samples"), 1);
  EXPECT_EQ(count("SELECT revision FROM voice_profiles"), 4);
  EXPECT_EQ(kinds(), "");

  // This was the last sample. A profile without samples can't be read, so the row is removed too,
  // and that is recorded as a forgotten voice.
  ASSERT_TRUE(run("spk-b", std::nullopt).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM voice_profiles"), 0);
  EXPECT_EQ(kinds(), "voice_profile_forgotten");
}

// The same learned profile is forgotten by two routes: through the session it was learned in, and
// through the client it belongs to.
TEST_F(VoiceStoreTest, DeletingTheSourceSessionOrTheClientForgetsTheVoicesLearnedThere) {
  add_session(kSession, "Audio ready");
  // Used twice with the same profile id, which works because the first deletion has removed the
  // row. The vector is all zeros; the strict reader would refuse it, but a deletion doesn't depend
  // on its content.
  const auto add_learned_profile = [&] {
    ASSERT_TRUE(exec("INSERT INTO voice_profiles(id,subject,client_id,consent_sequence,fingerprint,status,revision,"
                     "created_at,updated_at) VALUES ('a1b2c3d4-0000-4000-8000-000000000001','client','" +
                     std::string(kTestClient) + "',1,'" + kFingerprint +
                     "','active',1,0,0); INSERT INTO voice_samples(id,profile_id,vector,origin,clip,source_session_id,"
                     "source_generation,source_speaker_revision,source_track,start_sample,end_sample,created_at,"
                     "voiced_samples,rms_dbfs,clipped_samples,speakers) VALUES (lower(hex(randomblob(18))),"
                     "'a1b2c3d4-0000-4000-8000-000000000001',zeroblob(768),'confirmed_session',NULL,'" +
                     kSession + "',0,0,'spk-a',0,48000,0,40000,-20,0,1)")
                    .has_value());
  };
  add_learned_profile();
  const auto deleted = sessions::delete_session(*vault_, kSession);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().message();
  EXPECT_EQ(count("SELECT count(*) FROM voice_profiles"), 0);
  // The voice is forgotten before the session's own event is written.
  EXPECT_EQ(kinds(), "voice_profile_forgotten,session_deleted");

  add_session(kSession, "Audio ready");
  add_learned_profile();
  ASSERT_TRUE(clients::delete_client(*vault_, kTestClient).has_value());
  EXPECT_EQ(count("SELECT count(*) FROM voice_profiles"), 0);
  // The first two events come from the session deleted above. Deleting the client adds two more,
  // and its session gets no session_deleted event of its own.
  EXPECT_EQ(kinds(), "voice_profile_forgotten,session_deleted,voice_profile_forgotten,client_deleted");
}

// The switch acts on decisions already made, not only on later checks, while the profile itself is
// kept.
TEST_F(VoiceStoreTest, SwitchingClientVoicesOffWithdrawsTheirMachineDecisions) {
  add_session(kSession, "Audio ready");
  const std::string profile = "a1b2c3d4-0000-4000-8000-000000000001";
  // An automatic decision names the client through this profile. The profile has no samples, which
  // doesn't matter here because the vectors aren't read.
  ASSERT_TRUE(exec("INSERT INTO voice_profiles(id,subject,client_id,consent_sequence,fingerprint,status,revision,"
                   "created_at,updated_at) VALUES ('" +
                   profile + "','client','" + kTestClient + "',1,'" + kFingerprint +
                   "','active',1,0,0);"
                   "INSERT INTO session_speaker_decisions(session_id,generation,track,person,client_id,method,score,"
                   "margin,profile_id,profile_revision,policy_version,updated_at) VALUES ('" +
                   kSession + "',0,'spk-c','client','" + kTestClient + "','automatic',0.9,0.5,'" + profile + "',1,1,0)")
                  .has_value());
  const auto generation = vault_->close_generation();
  // A fresh workspace has settings revision 1, so 0 is stale.
  EXPECT_EQ(voice::save_voice_settings(*vault_, 0, false, kFingerprint, generation).error(),
            WorkspaceError::conflict(kConflict));
  EXPECT_EQ(voice::save_voice_settings(*vault_, 1, false, kFingerprint, generation + 1).error(),
            WorkspaceError::conflict("Unlock Talvorin before saving voice settings."));
  auto off = voice::save_voice_settings(*vault_, 1, false, kFingerprint, generation);
  ASSERT_TRUE(off.has_value()) << off.error().message();
  EXPECT_EQ(off->settings.revision, 2);
  EXPECT_FALSE(off->settings.client_voice_recognition);
  // The session is named because its decision was withdrawn.
  EXPECT_EQ(off->sessions, std::vector<std::string>{kSession});
  EXPECT_EQ(text("SELECT person||'/'||method FROM session_speaker_decisions"), "unknown/unknown");
  EXPECT_EQ(count("SELECT count(*) FROM voice_profiles"), 1);  // kept

  // Repeating the setting at the current revision succeeds without a change: the revision stays 2
  // and no session is listed.
  auto again = voice::save_voice_settings(*vault_, 2, false, kFingerprint, generation);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->settings.revision, 2);
  EXPECT_TRUE(again->sessions.empty());
  // Revision 1 is out of date by now, and it is refused for switching on just as for switching
  // off.
  EXPECT_EQ(voice::save_voice_settings(*vault_, 1, true, kFingerprint, generation).error(),
            WorkspaceError::conflict(kConflict));
}

// Recognition needs everything at once: a profile of the current model, learned under the client's
// newest consent, and a client whose preference allows recording. The steps below break one
// condition at a time.
TEST_F(VoiceStoreTest, ClientVoiceStatusFollowsConsentPreferenceAndSwitch) {
  const auto client = domain::Uuid::parse(kTestClient).value();
  const auto status = [&] { return voice::client_voice_status(*vault_, client, kFingerprint); };
  // The three values are the profile's revision, its number of samples and whether the client is
  // recognised. No profile is a normal answer, not an error.
  EXPECT_EQ(status().value(), (dv::ClientVoiceStatus{std::nullopt, 0, false}));
  // An empty id is refused as bad input, while a well-formed id that belongs to no client is
  // reported as not found.
  EXPECT_EQ(voice::client_voice_status(*vault_, domain::Uuid{}, kFingerprint).error(),
            WorkspaceError::validation("Choose an available client."));
  EXPECT_EQ(voice::client_voice_status(*vault_, tv::uuid(9), kFingerprint).error(),
            WorkspaceError::not_found("This client is unavailable."));

  add_session(kSession, "Audio ready");
  grant(kSession, "voice_recognition");  // records 3 and 4: the client's newest is sequence 4
  const std::string profile = "a1b2c3d4-0000-4000-8000-000000000001";
  // Deletes the old profile first, because the new one takes the same id. The consent sequence is
  // the only thing that changes between calls.
  const auto add_profile = [&](int sequence) {
    ASSERT_TRUE(exec("DELETE FROM voice_profiles; INSERT INTO voice_profiles(id,subject,client_id,consent_sequence,"
                     "fingerprint,status,revision,created_at,updated_at) VALUES ('" +
                     profile + "','client','" + kTestClient + "'," + std::to_string(sequence) + ",'" + kFingerprint +
                     "','active',1,0,0); INSERT INTO voice_samples(id,profile_id,vector,origin,clip,"
                     "source_session_id,source_generation,source_speaker_revision,source_track,start_sample,"
                     "end_sample,created_at,voiced_samples,rms_dbfs,clipped_samples,speakers) VALUES "
                     "(lower(hex(randomblob(18))),'" +
                     profile + "',zeroblob(768),'confirmed_session',NULL,'" + kSession +
                     "',0,0,'spk-a',0,48000,0,40000,-20,0,1)")
                    .has_value());
  };
  const std::int64_t newest = count("SELECT max(seq) FROM consent_records");
  add_profile(static_cast<int>(newest));
  EXPECT_EQ(status().value(), (dv::ClientVoiceStatus{1, 1, true}));
  // One step behind the newest record is enough to end recognition, even though the profile and
  // its sample are still there.
  add_profile(static_cast<int>(newest - 1));  // learned under an older grant
  EXPECT_FALSE(status().value().recognised);
  // Put back under the newest consent, so that in the next line the model is the only thing that
  // doesn't fit.
  add_profile(static_cast<int>(newest));
  EXPECT_FALSE(voice::client_voice_status(*vault_, client, kNewModel).value().recognised);
  ASSERT_TRUE(exec("UPDATE clients SET recording_preference='notes_only'").has_value());
  // The preference ends recognition but deletes nothing: revision and sample count are as before.
  EXPECT_EQ(status().value(), (dv::ClientVoiceStatus{1, 1, false}));
}

// SQLCipher's page format: AES-256-CBC over each page after its salt (page 1), with the IV
// in the reserved tail (16 bytes of IV and 64 of HMAC-SHA512). The raw key is used as it is.
std::string decrypt_pages(const std::string& bytes, std::size_t offset, std::size_t stride, std::size_t header,
                          const VaultKey& key) {
  // Pages are decrypted one by one and joined in file order. The main file is read with offset 0,
  // stride 4096 and no header; the write-ahead log with offset 32, stride 4120 and a header of 24
  // bytes before each page.
  constexpr std::size_t kPage = 4096;
  constexpr std::size_t kReserve = 80;
  std::string plain;
  const auto& aes = key.bytes();
  // A page that is cut off at the end is left out, and an empty file gives an empty string.
  for (std::size_t at = offset; at + header + kPage <= bytes.size(); at += stride) {
    const auto* page = reinterpret_cast<const unsigned char*>(bytes.data() + at + header);
    // In the main file the position gives the number: offset 8192 is page 3. In the log the pages
    // come in the order they were written, so the number is read from the first four bytes of the
    // frame header, highest byte first.
    const std::uint32_t number = header == 0 ? static_cast<std::uint32_t>((at - offset) / stride + 1)
                                             : (std::uint32_t(page[-24]) << 24 | std::uint32_t(page[-23]) << 16 |
                                                std::uint32_t(page[-22]) << 8 | std::uint32_t(page[-21]));
    // Decided by page number and not by position, because the log can hold a copy of page 1
    // anywhere.
    const std::size_t skip = number == 1 ? 16 : 0;
    // That leaves 4016 bytes, or 4000 for page 1. Both are whole blocks of 16, as CBC needs.
    std::string out(kPage - kReserve - skip, '\0');
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int len = 0;
    // The IV is the first thing in the reserved tail, 4016 bytes into the page. The HMAC behind it
    // isn't checked here, so a wrong key would give noise and no error; the test looks for known
    // text for that reason.
    EVP_DecryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, aes.data(), page + kPage - kReserve);
    // The pages carry no padding. With it switched on, the last block would be held back for a
    // final call that is never made.
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_DecryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &len, page + skip,
                      static_cast<int>(out.size()));
    EVP_CIPHER_CTX_free(ctx);
    plain += out;
  }
  return plain;
}

// Reads the bytes unchanged. A file that doesn't exist gives an empty string, which matters for
// the log files beside the database.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Looks at the files themselves, since a query could not show what a deleted row leaves behind in
// free pages or old log frames.
TEST_F(VoiceStoreTest, ForgottenVectorsLeaveNoBytesInTheFiles) {
  enroll(std::nullopt, 77);
  std::vector<std::uint8_t> bytes(dv::kVectorBytes);
  tv::unit_vector(77).write_bytes(std::span<std::uint8_t, dv::kVectorBytes>(bytes.data(), bytes.size()));
  // Bytes 100 to 163 of the stored vector, long enough that a chance match is out of the question.
  const std::string needle(reinterpret_cast<const char*>(bytes.data()) + 100, 64);
  // Has to be the key the fixture opened the vault with, or the schema text below would not be
  // found.
  const auto key = fixed_key(1);
  // Reads the three files afresh at each call, so the same search can run before and after
  // forgetting. The shared-memory file isn't made of encrypted pages and is added as it is.
  const auto plain = [&] {
    const std::string db = read_file(vault_->database_path());
    const std::string wal = read_file(vault_->database_path().string() + "-wal");
    const std::string shm = read_file(vault_->database_path().string() + "-shm");
    return decrypt_pages(db, 0, 4096, 0, key) + decrypt_pages(wal, 32, 4096 + 24, 24, key) + shm;
  };
  // The reading is sound: the stored vector is there, and only once decrypted.
  EXPECT_NE(plain().find("CREATE TABLE voice_samples"), std::string::npos);
  EXPECT_NE(plain().find(needle), std::string::npos);
  // The same bytes must not appear in the raw files, so the match above comes from decryption.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_EQ(read_file(vault_->database_path().string() + suffix).find(needle), std::string::npos);
  }
  ASSERT_TRUE(
      voice::forget_voice_profile(*vault_, {std::nullopt, 1}, kFingerprint, vault_->close_generation()).has_value());
  // Covers the main file and every whole frame of the log, including frames that later ones have
  // replaced.
  EXPECT_EQ(plain().find(needle), std::string::npos);
  // Checked once more, so that the missing vector can't be explained by files that were empty or
  // could not be decrypted.
  EXPECT_NE(plain().find("CREATE TABLE voice_samples"), std::string::npos);
}

TEST_F(VoiceStoreTest, SessionVoiceVersionIsReadForRecordedAndUploadedSessionsOnly) {
  const auto id = [](const char* text) { return *domain::Uuid::parse(text); };
  add_session(kSession, "Transcript ready");
  // Three different numbers, so that two fields read in the wrong order would show.
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET transcription_generation=3,transcript_revision=5,"
                               "speaker_revision=2 WHERE id='") +
                   kSession + "'")
                  .has_value());
  EXPECT_EQ(voice::voice_session_version(*vault_, id(kSession)).value(),
            (dv::VoiceSessionVersion{id(kSession), 3, 5, 2}));
  const char* uploaded = "8d9e6679-7425-40de-944b-e07fc1f90ae7";
  // An uploaded session counts like a recorded one, and a new session starts with all three
  // numbers at 0.
  add_session(uploaded, "Audio ready", "uploaded");
  EXPECT_EQ(voice::voice_session_version(*vault_, id(uploaded)).value(),
            (dv::VoiceSessionVersion{id(uploaded), 0, 0, 0}));

  const char* notes = "9e9e6679-7425-40de-944b-e07fc1f90ae7";
  const char* deleted = "af9e6679-7425-40de-944b-e07fc1f90ae7";
  add_session(notes, "Notes", "notes");
  // The last two arguments add a column and its value to the insert, which makes the session
  // deleted from the start.
  add_session(deleted, "Audio ready", "recorded", ",deleted_at", ",'t'");
  // Notes only, deleted and never added all get the same general error here. The header reader
  // tested below is the one that explains the difference.
  for (const char* session : {notes, deleted, "bf9e6679-7425-40de-944b-e07fc1f90ae7"}) {
    EXPECT_EQ(voice::voice_session_version(*vault_, id(session)).error(), WorkspaceError::from_database_failure())
        << session;
  }
  EXPECT_EQ(voice::voice_session_version(*vault_, domain::Uuid{}).error(),
            WorkspaceError::validation("Choose an available session."));
}

// Each refusal gets a session of its own that is complete except for one thing, so the message can
// be traced to that one cause.
TEST_F(VoiceStoreTest, SessionHeaderIsReadAtTheExactVersionAndItsAbsenceExplained) {
  int n = 0;
  // A recorded session of ten seconds with its full transcript, changed by `change` (its id as ?).
  const auto session = [&](const std::string& change = "", const std::string& mode = "recorded") {
    // Pads the counter to twelve digits: the seventh session ends in 000000000007.
    const std::string digits = std::to_string(++n);
    const std::string id = "00000000-0000-4000-8000-" + std::string(12 - digits.size(), '0') + digits;
    // Such a session gets no audio, transcript or extra consent, and `change` isn't applied to it.
    if (mode == "notes") {
      add_session(id, "Notes", mode);
      return dv::VoiceSessionVersion{*domain::Uuid::parse(id), 0, 0, 0};
    }
    // Its audio under a UUID of its own, ten seconds long.
    const std::string media = "10000000" + id.substr(8);
    EXPECT_TRUE(exec("INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,"
                     "channels,codec,pcm_frames,created_at,updated_at) VALUES ('" +
                     media + "','a',0,65536,'',10,48000,1,'aac',480000,'t','t'); " +
                     "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,"
                     "duration_seconds,status,source_name,created_at,updated_at) VALUES ('" +
                     id + "','" + kTestClient + "','" + media + "','" + mode +
                     "','Follow-up','2026-01-01',10,'Transcript ready','','t','t')")
                    .has_value());
    grant(id, "transcription_and_analysis");
    EXPECT_TRUE(exec("INSERT INTO transcripts(id,session_id,origin,speech_engine_version,asr_model_id,asr_revision,"
                     "diarizer_model_id,diarizer_revision,compute_units,attribution_policy_version,created_at,"
                     "updated_at) VALUES ('t-" +
                     id + "','" + id + "','full','1','a','1','d','1','cpu',1,'t','t')")
                    .has_value());
    // Applied last, when the session is complete, so that it takes away or alters just one part.
    if (!change.empty()) {
      std::string sql = change;
      // Replaces each ? in turn. The loop ends because an id contains no ? itself.
      for (auto at = sql.find('?'); at != std::string::npos; at = sql.find('?')) sql.replace(at, 1, id);
      EXPECT_TRUE(exec(sql).has_value()) << sql;
    }
    return dv::VoiceSessionVersion{*domain::Uuid::parse(id), 0, 0, 0};
  };
  // Asks for the header at exactly the version given, on the vault's own connection.
  const auto require = [&](const dv::VoiceSessionVersion& version) {
    return vault_->with_connection([&](Connection& db) { return voice::session::require_header(db, version); });
  };

  const auto version = session("UPDATE sessions SET self_speaker_id='spk-a' WHERE id='?'");
  auto found = require(version);
  ASSERT_TRUE(found.has_value()) << found.error().message();
  EXPECT_EQ(found->transcript_id, "t-" + version.session_id.to_string());
  EXPECT_EQ(found->self_speaker_id, "spk-a");
  EXPECT_EQ(found->client_id.to_string(), kTestClient);
  EXPECT_EQ(found->media_revision, 1);
  // The 480000 stored frames are ten seconds at 48 kHz. The voice code counts 16000 samples a
  // second, so three frames make one sample.
  EXPECT_EQ(found->total_samples, 160'000U);
  EXPECT_TRUE(found->client_voice_recognition);

  const auto conflict = [](const char* message) { return WorkspaceError::conflict(message); };
  // Both versions name a session that reads well, so it is the numbers that are refused: one is
  // ahead of the stored revision, the other is negative.
  auto stale = version;
  stale.speaker_revision = 1;
  auto malformed = version;
  malformed.generation = -1;
  // Building the table also inserts the sessions. In the last case two frames remain, fewer than
  // the three that make one sample, so the length comes to 0 and the stored audio counts as
  // damaged.
  const struct {
    const char* name;
    dv::VoiceSessionVersion version;
    WorkspaceError error;
  } cases[] = {
      {"a stale version", stale, voice::profile_conflict()},
      {"a malformed version", malformed, voice::profile_conflict()},
      {"no such session",
       {*domain::Uuid::parse(kSession), 0, 0, 0},
       WorkspaceError::not_found("This session is unavailable.")},
      {"deleted", session("UPDATE sessions SET deleted_at='t' WHERE id='?'"),
       WorkspaceError::not_found("This session is unavailable.")},
      {"notes only", session("", "notes"), conflict("Notes-only sessions don't have speakers to review.")},
      {"archived", session("UPDATE sessions SET archived_at='t' WHERE id='?'"),
       conflict("Restore this session to review its speakers.")},
      {"not transcribed", session("DELETE FROM transcripts WHERE session_id='?'"),
       conflict("Transcribe the session before reviewing speakers.")},
      {"audio removed",
       session("UPDATE media_objects SET deleted_at='t' WHERE id=(SELECT media_id FROM sessions WHERE id='?')"),
       conflict("The recording is no longer available, so speakers can't be reviewed.")},
      {"audio not at 48 kHz",
       session("UPDATE media_objects SET sample_rate=44100 WHERE id=(SELECT media_id FROM sessions WHERE id='?')"),
       voice::stored_error()},
      {"audio of no length",
       session("UPDATE media_objects SET pcm_frames=2 WHERE id=(SELECT media_id FROM sessions WHERE id='?')"),
       voice::stored_error()},
  };
  for (const auto& c : cases) {
    auto refused = require(c.version);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error(), c.error) << c.name;
  }
  // The client's own state decides last: recording not allowed, then the client gone.
  ASSERT_TRUE(exec(std::string("UPDATE clients SET recording_preference='notes_only' WHERE id='") + kTestClient + "'")
                  .has_value());
  EXPECT_EQ(require(version).error(), conflict("This client's recording preference doesn't allow speaker review."));
  ASSERT_TRUE(exec(std::string("UPDATE clients SET deleted_at='t' WHERE id='") + kTestClient + "'").has_value());
  // The preference still forbids recording at this point, yet the message is about the client, so
  // a deleted client is noticed before the preference.
  EXPECT_EQ(require(version).error(), conflict("This client is unavailable."));
}

// Consent is added step by step to one session, and each step shows which permission it opens.
TEST_F(VoiceStoreTest, SessionVoicePermissionsFollowConsent) {
  const auto client = *domain::Uuid::parse(kTestClient);
  const auto permissions = [&](const std::string& session) {
    return vault_->with_connection(
        [&](Connection& db) { return voice::session::permissions(db, *domain::Uuid::parse(session), client); });
  };
  const std::string bare = "11111111-0000-4000-8000-000000000001";
  add_session(bare, "Audio ready");
  // add_session records consent of its own, which has to go for this session to have none.
  ASSERT_TRUE(exec("DELETE FROM consent_records WHERE session_id='" + bare + "'").has_value());
  // The error has its own code, so a caller can tell missing consent from a conflict.
  EXPECT_EQ(permissions(bare).error(),
            WorkspaceError(WorkspaceErrorCode::ConsentRequired, "Speaker review needs consent for transcription."));

  add_session(kSession, "Transcript ready");
  auto read = permissions(kSession);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // Transcription consent is enough to review speakers by hand, but not to compare voices. The
  // sequence 0 stands for a client without a voice grant.
  EXPECT_FALSE(read->voice_allowed);  // no recording consent
  EXPECT_EQ(read->client_voice_sequence, 0);

  grant(kSession, "recording");
  read = permissions(kSession);
  // Voices may be used now although nobody has said anything about voice recognition. The consent
  // revision is kept to show that the next grant moves it.
  EXPECT_TRUE(read->voice_allowed);
  EXPECT_GT(read->consent_revision, 0U);
  const auto revision = read->consent_revision;

  grant(kSession, "voice_recognition");
  read = permissions(kSession);
  EXPECT_TRUE(read->voice_allowed);
  EXPECT_TRUE(read->client_voice_granted);
  EXPECT_GT(read->client_voice_sequence, 0);
  EXPECT_GT(read->consent_revision, revision);

  // The client withdraws voice recognition in this session: the voices go unused.
  ASSERT_TRUE(exec("INSERT INTO consent_records(id,client_id,session_id,participant,participant_key,scope,decision,at) "
                   "SELECT '22222222-0000-4000-8000-000000000001',client_id,session_id,participant,participant_key,"
                   "scope,'withdrawn',2000 FROM consent_records WHERE session_id='" +
                   std::string(kSession) + "' AND scope='voice_recognition' AND participant_key LIKE 'client:%'")
                  .has_value());
  read = permissions(kSession);
  // Recording is still allowed, so this comes from the withdrawal. Having no record left voices
  // allowed above; an explicit no turns them off.
  EXPECT_FALSE(read->voice_allowed);
  EXPECT_FALSE(read->client_voice_granted);
}

// Builds one session with every kind of track and turn, checks the snapshot made from it, then
// damages it, and last moves its grounds one at a time.
TEST_F(VoiceStoreTest, SnapshotSettlesTracksTurnsTurnsIntoSampleRangesAndHoldsUntilItsGroundsMove) {
  const std::string media = "10000000-0000-4000-8000-000000000001";
  const std::string session(kSession);
  ASSERT_TRUE(exec("INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,"
                   "channels,codec,pcm_frames,created_at,updated_at) VALUES ('" +
                   media +
                   "','a',0,65536,'',10,48000,1,'aac',480000,'t','t');"
                   "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,"
                   "status,source_name,self_speaker_id,created_at,updated_at) VALUES ('" +
                   session + "','" + kTestClient + "','" + media +
                   "','recorded','Follow-up','2026-01-01',10,'Transcript ready','','spk-a','t','t');"
                   "INSERT INTO transcripts(id,session_id,origin,speech_engine_version,asr_model_id,asr_revision,"
                   "diarizer_model_id,diarizer_revision,compute_units,attribution_policy_version,created_at,"
                   "updated_at) VALUES ('t1','" +
                   session + "','full','1','a','1','d','1','cpu',1,'t','t')")
                  .has_value());
  grant(session, "transcription_and_analysis");
  grant(session, "recording");
  // The clinician's own track; the client; an open speaker on two channels; a speaker on the
  // clinician's side whom the clinician named as the client.
  for (const auto& [channel, speaker, role] :
       std::vector<std::tuple<int, std::string, std::string>>{{0, "spk-a", "Unassigned"},
                                                              {1, "spk-b", "Client"},
                                                              {2, "spk-c", "Unassigned"},
                                                              {3, "spk-c", "Unassigned"},
                                                              {4, "spk-d", "Therapist"}}) {
    // spk-c appears on channels 2 and 3. The second insert of that speaker is ignored, so there is
    // one speaker row, with ordinal 2.
    ASSERT_TRUE(exec("INSERT INTO transcript_channels(transcript_id,channel,speaker_id) VALUES ('t1'," +
                     std::to_string(channel) + ",'" + speaker +
                     "'); INSERT OR IGNORE INTO session_speakers(session_id,speaker_id,ordinal,name,role,updated_at) "
                     "VALUES ('" +
                     session + "','" + speaker + "'," + std::to_string(channel) + ",'" + speaker + "','" + role +
                     "','t')")
                    .has_value());
  }
  // The role says Therapist and the manual decision says client. The snapshot has to follow the
  // decision.
  ASSERT_TRUE(exec("INSERT INTO session_speaker_decisions(session_id,generation,track,person,client_id,method,"
                   "updated_at) VALUES ('" +
                   session + "',0,'spk-d','client','" + kTestClient + "','manual',0)")
                  .has_value());
  // Turns: whole samples inside each turn; a turn too short for one sample, or on a channel
  // without a speaker, is left out.
  int turn = 0;
  // The turns are stored out of order in time, and their index follows this list, so the turn on
  // channel 4 has index 4; the damage below relies on that.
  for (const auto& [channel, start, end] : std::vector<std::tuple<int, double, double>>{
           {3, 2.0, 3.0}, {0, 0.0, 1.5}, {1, 1.00001, 1.00005}, {9, 4.0, 5.0}, {4, 5.5, 10.0}}) {
    ASSERT_TRUE(exec("INSERT INTO transcript_turns(transcript_id,turn_index,channel,start_sec,end_sec) VALUES ('t1'," +
                     std::to_string(turn++) + "," + std::to_string(channel) + "," + std::to_string(start) + "," +
                     std::to_string(end) + ")")
                    .has_value());
  }
  enroll(std::nullopt);
  const dv::VoiceSessionVersion version{*domain::Uuid::parse(session), 0, 0, 0};

  auto input = voice::voice_identity_input(*vault_, version, kFingerprint);
  ASSERT_TRUE(input.has_value()) << input.error().message();
  const auto client = dv::SpeakerIdentity::client(*domain::Uuid::parse(kTestClient));
  // Five channels make four tracks, because the two channels of spk-c are one speaker.
  ASSERT_EQ(input->tracks.size(), 4U);
  const std::vector<std::optional<dv::SpeakerIdentity>> people{dv::SpeakerIdentity::therapist(), client, std::nullopt,
                                                               client};
  for (std::size_t i = 0; i < 4; ++i) {
    // A track's channel is its place in the list, not the channel in the transcript: spk-d speaks
    // on channel 4 there and is track 3 here.
    EXPECT_EQ(input->tracks[i].channel, i);
    EXPECT_EQ(input->tracks[i].person, people[i]) << input->tracks[i].speaker_id;
  }
  EXPECT_EQ(input->tracks[2].speaker_id, "spk-c");
  // Times become samples at 16000 a second: 0 to 1.5 seconds is 0 to 24000, and 5.5 to 10 is 88000
  // to 160000. The turn from 1.00001 to 1.00005 lies between samples 16000 and 16001 and holds
  // none. The turn of spk-c on channel 3 is listed under its track 2.
  EXPECT_EQ(input->spans, (std::vector<dv::VoiceActivity>{{0, 0, 24'000}, {2, 32'000, 48'000}, {3, 88'000, 160'000}}));
  ASSERT_EQ(input->profiles.size(), 1U);  // the clinician's; the client has none
  EXPECT_TRUE(input->profiles[0].subject.is_therapist());
  EXPECT_EQ(input->total_samples, 160'000U);
  EXPECT_TRUE(input->client_voice_enabled);
  EXPECT_EQ(input->version, version);

  // A turn past the end of the audio, or the clinician's own track in the client's role, is a damaged store.
  const std::string own = "UPDATE session_speakers SET role='";
  // Each damage comes with the statement that undoes it, so the second one is tested on an
  // otherwise good store. The audio ends at 10 seconds, so 10.5 is past it.
  for (const auto& [damage, repair] : std::vector<std::pair<std::string, std::string>>{
           {"UPDATE transcript_turns SET end_sec=10.5 WHERE turn_index=4",
            "UPDATE transcript_turns SET end_sec=10.0 WHERE turn_index=4"},
           {own + "Client' WHERE speaker_id='spk-a'", own + "Unassigned' WHERE speaker_id='spk-a'"}}) {
    ASSERT_TRUE(exec(damage).has_value());
    EXPECT_EQ(voice::voice_identity_input(*vault_, version, kFingerprint).error(), voice::stored_error()) << damage;
    ASSERT_TRUE(exec(repair).has_value());
  }
  // Readable again, so the refusals came from the damage and left nothing behind.
  EXPECT_TRUE(voice::voice_identity_input(*vault_, version, kFingerprint).has_value());
  auto stale = version;
  stale.transcript_revision = 1;
  EXPECT_EQ(voice::voice_identity_input(*vault_, stale, kFingerprint).error(), voice::profile_conflict());

  // A snapshot holds until something it rests on moves.
  const auto current = [&](const dv::VoiceIdentityInput& taken) {
    return vault_->with_connection([&](Connection& db) { return voice::session::current(db, taken, kFingerprint); });
  };
  // Run in this order on the same vault, and none is undone. The first expects revision 1, as the
  // clinician has enrolled once so far. New consent counts as a move too, even though it allows
  // more than before.
  const struct {
    const char* name;
    std::function<void()> change;
  } moves[] = {
      {"the clinician's voice enrolled again", [&] { enroll(1, 9); }},
      {"consent recorded", [&] { grant(session, "voice_recognition"); }},
      {"client voices switched off",
       [&] {
         ASSERT_TRUE(
             voice::save_voice_settings(*vault_, settings().revision, false, kFingerprint, vault_->close_generation())
                 .has_value());
       }},
      {"the audio replaced", [&] { ASSERT_TRUE(exec("UPDATE media_objects SET revision=2").has_value()); }},
      {"the speakers changed",
       [&] { ASSERT_TRUE(exec("UPDATE sessions SET speaker_revision=1 WHERE id='" + session + "'").has_value()); }},
  };
  for (const auto& move : moves) {
    // Version and snapshot are taken again for each move, because the one before has made the old
    // snapshot stale.
    const auto now = voice::voice_session_version(*vault_, version.session_id).value();
    auto taken = voice::voice_identity_input(*vault_, now, kFingerprint);
    ASSERT_TRUE(taken.has_value()) << move.name << ": " << taken.error().message();
    // True just before the change and false just after, so the change between them is the cause.
    EXPECT_TRUE(current(*taken).value()) << move.name;
    move.change();
    EXPECT_FALSE(current(*taken).value()) << move.name;
  }
}

}  // namespace
}  // namespace talvorin::vault::testing
