// Reading and checking consent records against real sessions.
#include "domain/consent/consent_inputs.hpp"
#include "domain/consent/consent_record.hpp"
#include "tests/vault/vault_fixture.hpp"
#include "vault/consent/consent.hpp"

namespace talvorin::vault::testing {
namespace {

namespace dc = domain::consent;

// Checks reading, validating and requiring consent against a vault seeded with one client and
// three sessions: one recorded, one notes-only and one deleted. Consent rows are inserted directly
// with SQL, which sets up exact histories and also lets damaged rows in. The tests then compare
// what the consent functions return, including the full error, with what those rows should mean.
constexpr const char* kClientId = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kSessionId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
constexpr const char* kNotesSession = "16fd2706-8baf-433b-82eb-8c7fada847da";
constexpr const char* kDeletedSession = "886313e1-3b8a-4372-9b90-0c9aee199e5d";

class ConsentTest : public VaultTest {
 protected:
  // The base set-up and open() must come first because the inserts need an open vault. The rows go
  // in parent first: client, audio, sessions, then speakers. The speaker with the role Other
  // becomes a guest participant, while spk-client stands for the client, who takes part through
  // the client record.
  void SetUp() override {
    VaultTest::SetUp();
    open();
    const std::string client(kClientId);
    ASSERT_TRUE(exec("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,"
                     "updated_at) VALUES ('" +
                     client +
                     "','A','CL-001','','','','','','','t','t');"
                     "INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,"
                     "sample_rate,channels,codec,created_at,updated_at) VALUES "
                     "('m1','a',0,65536,'',0,48000,1,'aac','t','t'),('m2','a',0,65536,'',0,48000,1,'aac','t','t');"
                     "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,"
                     "duration_seconds,status,source_name,created_at,updated_at,deleted_at) VALUES "
                     "('" +
                     std::string(kSessionId) + "','" + client +
                     "','m1','recorded','Follow-up','d',0,'Ready','',"
                     "'t','t',NULL),"
                     "('" +
                     std::string(kNotesSession) + "','" + client +
                     "',NULL,'notes','Follow-up','d',0,'Ready',"
                     "'','t','t',NULL),"
                     "('" +
                     std::string(kDeletedSession) + "','" + client +
                     "','m2','uploaded','Follow-up','d',0,"
                     "'Ready','','t','t','t');"
                     "INSERT INTO session_speakers(session_id,speaker_id,ordinal,name,role,updated_at) VALUES "
                     "('" +
                     std::string(kSessionId) +
                     "','spk-guest',3,'Guest','Other','t'),"
                     "('" +
                     std::string(kSessionId) + "','spk-client',2,'Client','Client','t');")
                    .has_value());
  }
  Status exec(const std::string& sql) {
    return vault_->with_write_connection([&](Connection& db) { return db.exec_or_error(sql); });
  }
  // Writes the row as given, with no check that participant, key and scope agree. Every row has
  // the same time, 1000, so which decision is the latest must follow from the order of insertion
  // and not from the clock.
  Status record(const std::string& participant_json, const std::string& key, const char* scope, const char* decision,
                const std::string& session = kSessionId) {
    static int n = 0;
    char id[40];
    // The counter is static, so ids stay distinct across calls. It fills the last group with zeros
    // in front: the first id ends in 000000000001. The text is 36 characters plus the terminator,
    // which fits the 40 bytes.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++n);
    return exec(
        "INSERT INTO consent_records(id,client_id,session_id,participant,participant_key,scope,decision,at) "
        "VALUES ('" +
        std::string(id) + "','" + kClientId + "','" + session + "','" + participant_json + "','" + key + "','" + scope +
        "','" + decision + "',1000)");
  }
  // Grants one scope for each of the session's three participants, since a scope is allowed only
  // once all of them agree. TRY_VOID stops at the first insert that fails and hands its error to
  // the caller.
  Status grant_all(const char* scope) {
    TRY_VOID(record(R"({"kind":"therapist"})", "therapist", scope, "granted"));
    TRY_VOID(record(std::string(R"({"kind":"client","clientId":")") + kClientId + "\"}",
                    std::string("client:") + kClientId, scope, "granted"));
    return record(R"({"kind":"guest","speakerId":"spk-guest"})", "guest:spk-guest", scope, "granted");
  }
};

TEST_F(ConsentTest, SessionConsentListsParticipantsAndTheLatestRecords) {
  auto empty = consent::session_consent(*vault_, kSessionId);
  ASSERT_TRUE(empty.has_value()) << empty.error();
  // Revision 0 means that nothing has been recorded yet. The participants are listed all the same,
  // because they come from the session and its speakers and not from consent rows.
  EXPECT_EQ(empty->revision, 0u);
  ASSERT_EQ(empty->participants.size(), 3u);
  EXPECT_TRUE(empty->participants[0].is_therapist());
  ASSERT_NE(empty->participants[1].as_client(), nullptr);
  EXPECT_EQ(empty->participants[2].key(), "guest:spk-guest");
  // Without any record the answer is no: missing consent counts as refused.
  EXPECT_FALSE(consent::session_scope_allowed(*vault_, kSessionId, dc::ConsentScope::Recording).value());

  ASSERT_TRUE(grant_all("recording").has_value());
  EXPECT_TRUE(consent::session_scope_allowed(*vault_, kSessionId, dc::ConsentScope::Recording).value());
  EXPECT_TRUE(consent::require_session_consent(*vault_, kSessionId, dc::ConsentScope::Recording).has_value());
  // Added after the guest's grant for the same scope. Both rows stay in the table, but the later
  // one decides.
  ASSERT_TRUE(
      record(R"({"kind":"guest","speakerId":"spk-guest"})", "guest:spk-guest", "recording", "withdrawn").has_value());
  auto after = consent::session_consent(*vault_, kSessionId).value();
  // Four rows are stored and three come back, one per participant, because the withdrawal takes
  // the place of the guest's grant. The revision is the sequence of the last record, so any new
  // decision raises it.
  EXPECT_EQ(after.records.size(), 3u);
  EXPECT_EQ(after.revision, static_cast<std::uint64_t>(after.records.back().sequence));
  EXPECT_EQ(after.records.back().decision, dc::ConsentDecision::Withdrawn);
  // One participant's withdrawal is enough to stop the scope for the whole session, although the
  // other two grants still stand.
  EXPECT_FALSE(consent::session_scope_allowed(*vault_, kSessionId, dc::ConsentScope::Recording).value());
  EXPECT_EQ(consent::require_session_consent(*vault_, kSessionId, dc::ConsentScope::Recording).error(),
            WorkspaceError(WorkspaceErrorCode::ConsentRequired, "Record consent before recording."));
  // Scopes are separate: the grants above were for recording and say nothing about voice
  // recognition.
  EXPECT_FALSE(consent::session_scope_allowed(*vault_, kSessionId, dc::ConsentScope::VoiceRecognition).value());
}

TEST_F(ConsentTest, SessionsThatCannotHoldConsentAreRefused) {
  struct Case {
    const char* name;
    std::string session_id;
    WorkspaceError error;
  };
  // A deleted session and an unknown one give the same error, so the caller cannot tell them
  // apart. The notes-only one gets its own message because it exists but has no audio to consent
  // to.
  const Case cases[] = {
      {"notes-only", kNotesSession, WorkspaceError::conflict("This notes-only session does not use recorded audio.")},
      {"deleted", kDeletedSession, WorkspaceError::not_found("This session is unavailable.")},
      {"unknown", "c56a4180-65aa-42ec-a945-5fd21dec0538", WorkspaceError::not_found("This session is unavailable.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(consent::session_consent(*vault_, c.session_id).error(), c.error);
    EXPECT_EQ(consent::session_scope_allowed(*vault_, c.session_id, dc::ConsentScope::Recording).error(), c.error);
  }
  // An id of the wrong form is refused as a validation error, unlike the well-formed unknown id
  // above, which is reported as not found.
  EXPECT_EQ(consent::session_scope_allowed(*vault_, "not-a-session", dc::ConsentScope::Recording).error(),
            WorkspaceError::validation("Choose an available session."));
  EXPECT_EQ(consent::require_session_consent(*vault_, "not-a-session", dc::ConsentScope::Recording).error(),
            WorkspaceError::validation("Choose an available session."));
}

TEST_F(ConsentTest, DamagedStoredRecordsFailEveryRead) {
  struct Case {
    const char* name;
    std::string participant;
    std::string key;
    const char* scope;
    WorkspaceError error;
  };
  // In the first case the JSON names the therapist but the key names the client. The last case
  // differs from the valid scope only by its capital letter, so scope names are matched exactly;
  // it gives a validation error where the other two give a vault error.
  const Case cases[] = {
      {"key not matching participant", R"({"kind":"therapist"})", "client:" + std::string(kClientId), "recording",
       WorkspaceError::vault("Consent could not be read or saved.")},
      {"participant not JSON", "therapist", "therapist", "recording",
       WorkspaceError::vault("Consent could not be read or saved.")},
      {"unknown scope", R"({"kind":"therapist"})", "therapist", "Recording",
       WorkspaceError::validation("Choose valid consent for this session's participants.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous case's row, which would otherwise still fail the read and hide the
    // result of this one.
    ASSERT_TRUE(exec("DELETE FROM consent_records").has_value());
    ASSERT_TRUE(record(c.participant, c.key, c.scope, "granted").has_value());
    // A single bad row fails the whole read. It is not skipped, because a dropped withdrawal could
    // make consent look granted.
    EXPECT_EQ(consent::session_consent(*vault_, kSessionId).error(), c.error);
  }
}

TEST_F(ConsentTest, ChangeRequestsAreCheckedAgainstTheSession) {
  const auto request = [](std::uint64_t revision, std::vector<dc::ConsentChange> changes) {
    dc::SetSessionConsentInput input;
    input.session_id = kSessionId;
    input.expected_revision = revision;
    input.changes = std::move(changes);
    return input;
  };
  const dc::ConsentChange therapist{dc::ConsentParticipant::therapist(), dc::ConsentScope::Recording,
                                    dc::ConsentDecision::Granted};
  // This speaker does exist in the session, but with the role Client, so naming it as a guest must
  // be refused.
  const dc::ConsentChange stranger{dc::ConsentParticipant::guest("spk-client"), dc::ConsentScope::Recording,
                                   dc::ConsentDecision::Granted};
  struct Case {
    const char* name;
    dc::SetSessionConsentInput input;
    std::optional<WorkspaceError> error;
  };
  const WorkspaceError invalid = WorkspaceError::validation("Choose valid consent for this session's participants.");
  // The session has no consent rows, so revision 0 is the current one and 5 is stale. The stale
  // request repeats the change of the valid case, which leaves the revision as its only
  // difference.
  const Case cases[] = {
      {"valid", request(0, {therapist}), std::nullopt},
      {"no changes", request(0, {}), invalid},
      {"73 changes", request(0, std::vector<dc::ConsentChange>(73, therapist)), invalid},
      {"same participant and scope twice", request(0, {therapist, therapist}), invalid},
      {"guest who is not an Other speaker", request(0, {stranger}), invalid},
      {"stale revision", request(5, {therapist}),
       WorkspaceError::conflict("Consent changed. Open it again before continuing.")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto checked = consent::validate_session_consent(*vault_, c.input);
    // No expected error means the request must be accepted. Otherwise the ASSERT stops the test
    // before error() is read on a success.
    if (!c.error) {
      EXPECT_TRUE(checked.has_value()) << checked.error();
    } else {
      ASSERT_FALSE(checked.has_value());
      EXPECT_EQ(checked.error(), *c.error);
    }
  }
}

TEST_F(ConsentTest, ClientVoicePermissionFollowsTheLatestDecisionEvenAfterSessionDeletion) {
  const std::string client_json = std::string(R"({"kind":"client","clientId":")") + kClientId + "\"}";
  const std::string client_key = std::string("client:") + kClientId;
  // Reads the vault anew on each call, so the same check can follow every step below.
  auto check = [&] {
    return vault_->with_connection([&](Connection& db) { return consent::client_voice_permission(db, kClientId); });
  };
  auto none = check().value();
  // No decision is a normal answer, not an error: not granted, with sequence 0. A real decision
  // has a sequence above 0.
  EXPECT_FALSE(none.granted);
  EXPECT_EQ(none.sequence, 0);
  ASSERT_TRUE(record(client_json, client_key, "voice_recognition", "granted").has_value());
  auto granted = check().value();
  EXPECT_TRUE(granted.granted);
  EXPECT_GT(granted.sequence, 0);
  // Removes the session row itself, unlike the seeded session that is only marked as deleted. The
  // voice decision belongs to the client and has to outlive the session it was made in.
  ASSERT_TRUE(exec(std::string("DELETE FROM sessions WHERE id='") + kSessionId + "'").has_value());
  EXPECT_TRUE(check().value().granted);
  EXPECT_EQ(vault_
                ->with_connection([&](Connection& db) -> Result<std::string> {
                  // The consent row is still there with its session link set to NULL. Were it
                  // deleted along with the session, the permission checked above would be lost.
                  auto stmt = TRY(db.prepare_or_error("SELECT count(*) FROM consent_records WHERE session_id IS NULL"));
                  TRY(stmt.next_row());
                  return stmt.text(0);
                })
                .value(),
            "1");
  // An id that is not accepted gives an error instead of a plain "not granted", so a wrong id
  // cannot pass for a client without consent.
  EXPECT_EQ(vault_
                ->with_connection([&](Connection& db) {
                  return consent::client_voice_permission(db, "00000000-0000-0000-0000-000000000000");
                })
                .error(),
            WorkspaceError::validation("Choose valid consent for this session's participants."));
}

}  // namespace
}  // namespace talvorin::vault::testing
