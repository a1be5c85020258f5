// Real audited vaults for the transcript and mood stores: one client, sessions written in a
// chosen state with the participants' consent granted, and small transcript payloads.
#pragma once

#include <string>
#include <vector>

#include "tests/vault/audit/audit_fixture.hpp"
#include "vault/sessions/transcript_commit.hpp"

namespace talvorin::vault::testing {

namespace attr = domain::transcript::attribution;

// Prepares an open vault with one client and gives the tests short ways to write rows, read single
// values and build transcript payloads. SetUp opens the vault and inserts the client, which has to
// be there before add_session writes a session that names it. Rows are written by plain SQL, so a
// session can start in a state that the real operations would reach only after several steps.
// make_payload touches no vault: its result is a regular pattern, so tests can work out expected
// times, counts and offsets by hand.
inline constexpr const char* kTestClient = "0f8fad5b-d9cb-469f-a165-70867728950e";

class TranscriptsTest : public AuditVaultTest {
 protected:
  // The base class goes first, as it prepares the vault that open() works on. A fatal failure here
  // makes GoogleTest skip the test body.
  void SetUp() override {
    AuditVaultTest::SetUp();
    ASSERT_TRUE(open().has_value());
    ASSERT_TRUE(
        exec(std::string("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,"
                         "updated_at) VALUES ('") +
             kTestClient + "','Ana','CL-001','','','','','','lilac','t','t')")
            .has_value());
  }
  // Returns the status instead of checking it, so callers have to assert on it or a failed
  // statement goes unnoticed.
  Status exec(const std::string& sql) {
    return vault_->with_write_connection([&](Connection& db) { return db.exec_or_error(sql); });
  }
  // Reads the first column of the first row as an integer, whatever the query selects. A query
  // without rows counts as a failure: the test is marked failed and gets -1.
  std::int64_t count(const std::string& sql) {
    auto value = vault_->with_connection([&](Connection& db) -> Result<std::int64_t> {
      auto stmt = TRY(db.prepare_or_error(sql));
      if (stmt.step() != SQLITE_ROW) return std::unexpected(WorkspaceError::from_database_failure());
      return stmt.integer(0);
    });
    EXPECT_TRUE(value.has_value());
    return value.value_or(-1);
  }
  // NULL comes back as "<null>" and a failed query as "<error>", so neither can be mistaken for an
  // empty string.
  std::string text(const std::string& sql) {
    auto value = vault_->with_connection([&](Connection& db) -> Result<std::string> {
      auto stmt = TRY(db.prepare_or_error(sql));
      if (stmt.step() != SQLITE_ROW) return std::unexpected(WorkspaceError::from_database_failure());
      return stmt.is_null(0) ? std::string("<null>") : stmt.text(0);
    });
    EXPECT_TRUE(value.has_value());
    return value.value_or("<error>");
  }
  // A session with its own media object (recorded or uploaded) or a notes-only one, with
  // the therapist's and the client's consent to transcription and analysis.
  void add_session(const std::string& id, const std::string& status, const std::string& mode = "recorded",
                   const std::string& extra_columns = "", const std::string& extra_values = "") {
    // Any mode but "notes" gets a media object with the id "m-" plus the session id. A notes
    // session stores NULL there.
    const bool media = mode != "notes";
    if (media) {
      ASSERT_TRUE(
          exec("INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,"
               "channels,codec,created_at,updated_at) VALUES ('m-" +
               id + "','a',0,65536,'',0,48000,1,'aac','t','t')")
              .has_value());
    }
    // The extra texts are pasted in as they are, so they bring their own leading comma:
    // ",archived_at" goes with ",'t'". The media object is inserted before the session that refers
    // to it.
    ASSERT_TRUE(
        exec("INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,"
             "status,source_name,created_at,updated_at" +
             extra_columns + ") VALUES ('" + id + "','" + kTestClient + "'," + (media ? "'m-" + id + "'" : "NULL") +
             ",'" + mode + "','Follow-up','2026-01-01',0,'" + status + "','','t','t'" + extra_values + ")")
            .has_value());
    grant(id, "transcription_and_analysis");
  }
  void grant(const std::string& session, const std::string& scope) {
    // The counter runs on across calls and tests in the process, so two grants do not get the same
    // record id.
    static int n = 0;
    for (const auto& [participant, key] : {std::pair<std::string, std::string>{R"({"kind":"therapist"})", "therapist"},
                                           {std::string(R"({"kind":"client","clientId":")") + kTestClient + "\"}",
                                            std::string("client:") + kTestClient}}) {
      // The fixed part has 24 characters and the padded number 12, so the id takes 36 plus the
      // terminating zero.
      char id[40];
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", ++n);
      ASSERT_TRUE(
          exec("INSERT INTO consent_records(id,client_id,session_id,participant,participant_key,scope,decision,at) "
               "VALUES ('" +
               std::string(id) + "','" + kTestClient + "','" + session + "','" + participant + "','" + key + "','" +
               scope + "','granted',1000)")
              .has_value());
    }
  }
  // Goes through count, so an unknown session fails the test and yields -1.
  std::int64_t generation(const std::string& session) {
    return count("SELECT transcription_generation FROM sessions WHERE id = '" + session + "'");
  }
};

// `n` words of one second each, alternating between two diarizer channels every `per_turn` words.
inline sessions::PersistTranscriptPayload make_payload(const std::string& session, std::int64_t generation,
                                                       std::size_t n, std::size_t per_turn = 5, double offset = 0) {
  sessions::PersistTranscriptPayload payload;
  payload.session_id = session;
  payload.generation = generation;
  payload.speech_engine_version = "engine-1";
  payload.asr_model_id = "asr";
  payload.asr_revision = "r1";
  payload.diarizer_model_id = "dia";
  payload.diarizer_revision = "r2";
  payload.compute_units = "cpu";
  // Word i runs from offset + i to 0.8 s later, leaving a gap of 0.2 s before the next one.
  for (std::size_t i = 0; i < n; ++i) {
    attr::RawWord word;
    word.text = "word" + std::to_string(i);
    word.start = offset + static_cast<double>(i);
    word.end = word.start + 0.8;
    word.confidence = 0.9;
    payload.words.push_back(std::move(word));
  }
  // A turn ends with its last word, hence the 0.2 taken off, and the last turn may be short: 12
  // words at 5 per turn give 0–4.8, 5–9.8 and 10–11.8 on channels 0, 1 and 0. With n = 0 there are
  // no turns. `per_turn` must be above 0, or the loop would not end.
  for (std::size_t t = 0; t * per_turn < n; ++t) {
    const double start = offset + static_cast<double>(t * per_turn);
    const double end = offset + static_cast<double>(std::min(n, (t + 1) * per_turn)) - 0.2;
    payload.turns.push_back(attr::RawSpeakerTurn{static_cast<std::uint32_t>(t % 2), start, end});
  }
  return payload;
}

}  // namespace talvorin::vault::testing
