// Writing consent through audited writes on a real vault: changes, the initial consents of a
// new session, the client voice grant of voice learning, and the voice data a withdrawal removes.
#include "domain/consent/consent_inputs.hpp"
#include "domain/consent/consent_record.hpp"
#include "tests/vault/audit/audit_fixture.hpp"
#include "vault/consent/consent.hpp"

namespace talvorin::vault::testing {
namespace {

namespace dc = domain::consent;
using K = da::AuditEventKind;

// The ids are written in UUID form because the functions under test read them as identifiers. A
// later test stores a profile id made of the letter z to show what a malformed one does.
constexpr const char* kClientId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kSessionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kNotesSession = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr const char* kProfileId = "a1b2c3d4-0000-4000-8000-000000000001";

// The decision defaults to Granted, so a withdrawal stands out in a test as the call that names
// its decision.
dc::ConsentChange change(dc::ConsentParticipant who, dc::ConsentScope scope,
                         dc::ConsentDecision decision = dc::ConsentDecision::Granted) {
  return {std::move(who), scope, decision};
}
dc::ConsentParticipant therapist() { return dc::ConsentParticipant::therapist(); }
dc::ConsentParticipant client() { return dc::ConsentParticipant::client(kClientId); }

// Each test starts with one client, a recorded session that has a guest speaker, and a notes-only
// session, but with no consent. The first change to a session therefore expects revision 0.
class ConsentWriteTest : public AuditVaultTest {
 public:
  void SetUp() override {
    AuditVaultTest::SetUp();
    ASSERT_TRUE(open().has_value());
    const std::string c(kClientId);
    // These rows go in as plain SQL and leave no audit event, so kinds() lists just what the test
    // itself caused. The client and the media object come before the sessions that refer to them.
    // The one stored speaker is spk-guest, which is what makes another guest id a stranger to the
    // session.
    ASSERT_TRUE(exec("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,"
                     "updated_at) VALUES ('" +
                     c +
                     "','A','CL-001','','','','','','','t','t');"
                     "INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,"
                     "sample_rate,channels,codec,created_at,updated_at) VALUES ('m1','a',0,65536,'',0,48000,1,'aac',"
                     "'t','t');"
                     "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,"
                     "duration_seconds,status,source_name,created_at,updated_at) VALUES "
                     "('" +
                     std::string(kSessionId) + "','" + c +
                     "','m1','recorded','Follow-up','d',0,'Ready','',"
                     "'t','t'),('" +
                     std::string(kNotesSession) + "','" + c +
                     "',NULL,'notes','Follow-up','d',0,"
                     "'Ready','','t','t');"
                     "INSERT INTO session_speakers(session_id,speaker_id,ordinal,name,role,updated_at) VALUES "
                     "('" +
                     std::string(kSessionId) + "','spk-guest',3,'Guest','Other','t');")
                    .has_value());
  }
  // This uses the vault's write connection without an audited transaction, so the audit head does
  // not move. Use it for preparing rows, not for the write being tested.
  Status exec(const std::string& sql) {
    return vault_->with_write_connection([&](Connection& db) { return db.exec_or_error(sql); });
  }
  // The query runs on the connection from raw() and not through the vault, so a test can still
  // inspect the tables after the vault has failed closed. No row gives an empty string.
  std::string scalar(const std::string& sql) {
    auto db = raw();
    auto stmt = db->prepare(sql).value();
    return stmt.step() == SQLITE_ROW ? stmt.text(0) : "";
  }
  // The inner query sorts by seq before the kinds are joined, so a comparison with this string
  // checks the order of the events as well as their number. An empty log gives an empty string.
  std::string kinds() {
    return scalar("SELECT group_concat(kind, ',') FROM (SELECT kind FROM audit_events ORDER BY seq)");
  }
  // The expected argument is the consent revision the caller last saw, and the write is refused
  // when the session has moved on since then.
  Result<dc::SessionConsent> set(std::uint64_t expected, std::vector<dc::ConsentChange> changes,
                                 const std::string& session = kSessionId) {
    return consent::set_session_consent(*vault_, dc::SetSessionConsentInput{session, expected, std::move(changes)});
  }
  // Runs one consent function inside an audited write, the way the creating stores do.
  template <class F>
  auto audited(F&& f) {
    // The callback receives the head by reference and must assign the advanced head to it before
    // it returns success. When it returns an error instead, the rows it wrote are rolled back with
    // the events.
    return with_audited_transaction(*vault_, [&](Connection& tx, da::AuditHead& head) { return f(tx, head); });
  }
  // Stores a voice profile tied to the grant with the given sequence, and an automatic speaker
  // decision that names the profile. The decision is there so that a withdrawal has something to
  // undo besides the profile row. The consent sequence must come from a grant already written.
  void add_client_profile(std::int64_t consent_sequence) {
    ASSERT_TRUE(exec("INSERT INTO voice_profiles(id,subject,client_id,consent_sequence,fingerprint,status,revision,"
                     "created_at,updated_at) VALUES ('" +
                     std::string(kProfileId) + "','client','" + kClientId + "'," + std::to_string(consent_sequence) +
                     ",'" + std::string(64, 'a') +
                     "','active',1,0,0);"
                     "INSERT INTO session_speaker_decisions(session_id,generation,track,person,client_id,method,"
                     "score,margin,profile_id,profile_revision,policy_version,updated_at) VALUES ('" +
                     kSessionId + "',0,'spk-client','client','" + kClientId + "','automatic',0.9,0.5,'" + kProfileId +
                     "',1,1,0)")
                    .has_value());
  }
};

TEST_F(ConsentWriteTest, ChangesAreRecordedWithTheirEventsAndRevision) {
  auto written =
      set(0, {change(therapist(), dc::ConsentScope::Recording), change(client(), dc::ConsentScope::Recording)});
  ASSERT_TRUE(written.has_value()) << written.error().message();
  ASSERT_EQ(written->records.size(), 2U);
  // The revision is the sequence of the newest record, and it is the value the next change has to
  // pass as expected, as the withdrawal below does.
  EXPECT_EQ(written->revision, static_cast<std::uint64_t>(written->records.back().sequence));
  EXPECT_EQ(kinds(), "consent_recorded,consent_recorded");
  // The join counts an event only if its object id is the id of a stored consent record, so 2
  // means both events point at real records.
  EXPECT_EQ(scalar("SELECT count(*) FROM audit_events a JOIN consent_records r ON r.id=a.object_id"), "2");
  // The head advances by one for each event: two changes, sequence 2.
  EXPECT_EQ(admitted_head().sequence, 2U);

  auto withdrawn =
      set(written->revision, {change(client(), dc::ConsentScope::Recording, dc::ConsentDecision::Withdrawn)});
  ASSERT_TRUE(withdrawn.has_value()) << withdrawn.error().message();
  EXPECT_EQ(kinds(), "consent_recorded,consent_recorded,consent_withdrawn");
  // The therapist's grant still stands here, but on its own it does not open the scope for the
  // session.
  EXPECT_FALSE(consent::session_scope_allowed(*vault_, kSessionId, dc::ConsentScope::Recording).value());
}

TEST_F(ConsentWriteTest, RefusedChangesWriteNothingAndKeepTheVaultOpen) {
  // This accepted change is the baseline for the loop below: one record, revision 1 and audit
  // sequence 1.
  ASSERT_TRUE(set(0, {change(therapist(), dc::ConsentScope::Recording)}).has_value());
  std::vector<dc::ConsentChange> too_many;
  for (int i = 0; i < 73; ++i) too_many.push_back(change(therapist(), dc::ConsentScope::Recording));
  struct Case {
    const char* name;
    std::uint64_t expected;
    std::vector<dc::ConsentChange> changes;
    std::string session;
    const char* message;
  };
  // Each case is meant to fail for its own reason. The stale case passes 0 while the session is at
  // revision 1; the other cases on that session pass 1, so their revision is current. The
  // notes-only session has no consent, so 0 is current there.
  const Case cases[] = {
      {"stale revision",
       0,
       {change(client(), dc::ConsentScope::Recording)},
       kSessionId,
       "Consent changed. Open it again before continuing."},
      {"same pair twice",
       1,
       {change(client(), dc::ConsentScope::Recording), change(client(), dc::ConsentScope::Recording)},
       kSessionId,
       "Choose valid consent for this session's participants."},
      {"guest who is not a speaker",
       1,
       {change(dc::ConsentParticipant::guest("spk-stranger"), dc::ConsentScope::Recording)},
       kSessionId,
       "Choose valid consent for this session's participants."},
      // Refused before the session is read: an unknown session gives the same sentence.
      {"73 changes", 1, too_many, "11111111-1111-4111-8111-111111111111",
       "Choose valid consent for this session's participants."},
      {"notes-only session",
       0,
       {change(therapist(), dc::ConsentScope::Recording)},
       kNotesSession,
       "This notes-only session does not use recorded audio."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = set(c.expected, c.changes, c.session);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), c.message);
    // The counts are the same after every case because a refusal leaves nothing behind, so the
    // cases do not depend on their order.
    EXPECT_EQ(scalar("SELECT count(*) FROM consent_records"), "1");
    EXPECT_EQ(admitted_head().sequence, 1U);
    // Bad input is an ordinary refusal and leaves the vault open, unlike a failure to remove a
    // stored voice, which closes it.
    EXPECT_TRUE(vault_->ready());
  }
}

TEST_F(ConsentWriteTest, InitialConsentsMustGrantTheRequiredScope) {
  // A session being created has no speakers yet.
  ASSERT_TRUE(exec("DELETE FROM session_speakers").has_value());
  // Only the therapist grants Recording here, and the client's grant is missing. TRY returns the
  // error before the head is assigned, so the transaction ends with neither records nor events.
  auto missing = audited([&](Connection& tx, da::AuditHead& head) -> Status {
    auto written = TRY(consent::append_initial_consents(tx, vault_->hooks(), kSessionId,
                                                        {change(therapist(), dc::ConsentScope::Recording)},
                                                        dc::ConsentScope::Recording, 1000, head));
    head = written.head;
    return {};
  });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "Record consent before recording.");
  EXPECT_EQ(scalar("SELECT count(*) FROM consent_records"), "0");
  EXPECT_EQ(kinds(), "");

  // The client also grants a scope beyond the required one, which is accepted. Three changes give
  // three records, three events and revision 3.
  auto granted = audited([&](Connection& tx, da::AuditHead& head) -> Result<dc::SessionConsent> {
    auto written = TRY(consent::append_initial_consents(
        tx, vault_->hooks(), kSessionId,
        {change(therapist(), dc::ConsentScope::Recording), change(client(), dc::ConsentScope::Recording),
         change(client(), dc::ConsentScope::TranscriptionAndAnalysis)},
        dc::ConsentScope::Recording, 1000, head));
    // Without this assignment the transaction would not learn of the events appended inside the
    // call.
    head = written.head;
    return written.consent;
  });
  ASSERT_TRUE(granted.has_value()) << granted.error().message();
  EXPECT_EQ(granted->records.size(), 3U);
  EXPECT_EQ(granted->revision, 3U);
  EXPECT_EQ(kinds(), "consent_recorded,consent_recorded,consent_recorded");
  EXPECT_TRUE(consent::session_scope_allowed(*vault_, kSessionId, dc::ConsentScope::Recording).has_value());
}

TEST_F(ConsentWriteTest, VoiceLearningGrantFollowsTheClientsLatestDecision) {
  // Here expected is the sequence of the client's latest voice decision, not the session revision,
  // with 0 standing for no decision yet.
  auto grant = [&](std::int64_t expected) {
    return audited([&](Connection& tx, da::AuditHead& head) -> Result<consent::ClientVoiceGrant> {
      auto granted =
          TRY(consent::grant_client_voice_for_profile(tx, vault_->hooks(), kSessionId, expected, 2000, head));
      head = granted.head;
      return granted;
    });
  };
  auto first = grant(0);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->client_id, kClientId);
  EXPECT_GE(first->sequence, 1);
  // The first grant has already moved the client's decision on, so the same 0 that worked a moment
  // ago is now out of date.
  auto stale = grant(0);
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().message(), "Consent changed. Open it again before continuing.");
  EXPECT_TRUE(vault_->ready());
  // Passing the sequence returned by the first grant succeeds, even though the client has already
  // consented.
  EXPECT_TRUE(grant(first->sequence).has_value());
}

TEST_F(ConsentWriteTest, WithdrawingVoiceRecognitionForgetsTheStoredVoiceFirst) {
  auto granted = set(0, {change(client(), dc::ConsentScope::VoiceRecognition)});
  ASSERT_TRUE(granted.has_value());
  // The profile must carry the sequence of the grant that allowed it, so it can be added only
  // after the grant is written.
  add_client_profile(granted->records.back().sequence);
  auto withdrawn =
      set(granted->revision, {change(client(), dc::ConsentScope::VoiceRecognition, dc::ConsentDecision::Withdrawn)});
  ASSERT_TRUE(withdrawn.has_value()) << withdrawn.error().message();
  // The order matters: the voice is forgotten before the withdrawal is recorded, so the log never
  // shows a withdrawal whose voice was still stored.
  EXPECT_EQ(kinds(), "consent_recorded,voice_profile_forgotten,consent_withdrawn");
  // The profile row is gone, not just marked. In the next check quote() turns a NULL profile id
  // into the word NULL, because joining with a plain NULL would make the whole result NULL.
  EXPECT_EQ(scalar("SELECT count(*) FROM voice_profiles"), "0");
  // The machine decision the profile made is undone and the session must reload its speakers.
  EXPECT_EQ(scalar("SELECT person||method||quote(profile_id) FROM session_speaker_decisions"), "unknownunknownNULL");
  EXPECT_EQ(scalar("SELECT speaker_revision FROM sessions WHERE id='" + std::string(kSessionId) + "'"), "1");

  // The therapist has no profile: the withdrawal is recorded and no voice event is written.
  auto therapist_withdrawn = set(
      withdrawn->revision, {change(therapist(), dc::ConsentScope::VoiceRecognition, dc::ConsentDecision::Withdrawn)});
  ASSERT_TRUE(therapist_withdrawn.has_value());
  // Compared with the earlier list, the therapist's withdrawal adds exactly one event at the end.
  EXPECT_EQ(kinds(), "consent_recorded,voice_profile_forgotten,consent_withdrawn,consent_withdrawn");
}

TEST_F(ConsentWriteTest, AVoiceThatCannotBeRemovedFailsTheVaultClosed) {
  // This grant is the vault's first consent record, which is why the profile inserted below gives
  // 1 as its consent sequence.
  auto granted = set(0, {change(client(), dc::ConsentScope::VoiceRecognition)});
  ASSERT_TRUE(granted.has_value());
  // A stored profile id that is not an identifier cannot be forgotten.
  ASSERT_TRUE(exec("INSERT INTO voice_profiles(id,subject,client_id,consent_sequence,fingerprint,status,revision,"
                   "created_at,updated_at) VALUES ('zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz','client','" +
                   std::string(kClientId) + "',1,'" + std::string(64, 'a') + "','active',1,0,0)")
                  .has_value());
  // The withdrawal has to forget the client's profile first. That step fails on the malformed id,
  // and the whole write fails with it.
  auto refused =
      set(granted->revision, {change(client(), dc::ConsentScope::VoiceRecognition, dc::ConsentDecision::Withdrawn)});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::VaultError);
  EXPECT_EQ(refused.error().message(), "Consent could not be read or saved.");
  EXPECT_FALSE(vault_->ready());
  // Once the vault has closed, reading consent is refused with the same sentence as the write.
  EXPECT_EQ(consent::session_consent(*vault_, kSessionId).error().message(), "Consent could not be read or saved.");
  // The one record and the one event left are those of the grant, so the failed withdrawal was
  // rolled back completely.
  EXPECT_EQ(scalar("SELECT count(*) FROM consent_records"), "1");
  EXPECT_EQ(kinds(), "consent_recorded");
}

TEST_F(ConsentWriteTest, AWithdrawalWithoutTheVoiceStoresHookChangesNothing) {
  auto granted = set(0, {change(client(), dc::ConsentScope::VoiceRecognition)});
  ASSERT_TRUE(granted.has_value());
  add_client_profile(granted->records.back().sequence);
  // A default StoreHooks has nothing installed, so the consent code has no way to reach the voice
  // store.
  const StoreHooks none;
  // The test calls consent::write directly because it takes the hooks as an argument, whereas
  // set_session_consent is given just the vault and the input.
  auto refused = audited([&](Connection& tx, da::AuditHead& head) -> Status {
    const dc::SetSessionConsentInput input{
        kSessionId,
        granted->revision,
        {change(client(), dc::ConsentScope::VoiceRecognition, dc::ConsentDecision::Withdrawn)}};
    auto written = TRY(consent::write(tx, none, input, 3000, head));
    head = written.head;
    return {};
  });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), missing_store_hook().message());
  EXPECT_EQ(scalar("SELECT count(*) FROM consent_records"), "1");
  // The profile and its grant both remain. Recording the withdrawal without the hook would leave a
  // stored voice that the client no longer allows.
  EXPECT_EQ(scalar("SELECT count(*) FROM voice_profiles"), "1");
  EXPECT_EQ(kinds(), "consent_recorded");
}

}  // namespace
}  // namespace talvorin::vault::testing
