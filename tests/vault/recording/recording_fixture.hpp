// A client with a session being recorded (status "Recording", an empty media object as the
// recording start leaves it) and the participants' consents, written into a real vault.
#pragma once

#include <cstdio>
#include <string>

#include "tests/vault/records_test_support.hpp"
#include "vault/recording/media.hpp"
#include "vault/recording/recording.hpp"

namespace talvorin::vault::testing {

// Builds the rows that recording tests start from with plain SQL, then reads results back either
// as single SQL values or as the whole stored byte stream. SetUp inserts the one client that the
// session and consent rows refer to, so it must run before start_session. Each start_session call
// points media_ at its new media object, and media_value and stored_stream look at that object
// alone. A test that starts a second session therefore no longer reaches the first one's audio
// through them.
inline constexpr const char* kRecClient = "2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e01";

class RecordingTest : public RecordsTest {
 protected:
  void SetUp() override {
    RecordsTest::SetUp();
    ASSERT_TRUE(
        exec(std::string("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,revision,"
                         "created_at,updated_at) VALUES ('") +
             kRecClient + "','Ana','CL-001','','','','','','lilac',1,'t','t')")
            .has_value());
  }

  // A new recording session with its consents; returns the session id.
  std::string start_session(const std::string& status = "Recording") {
    // The counter is raised first, so the first session gets number 1 and its media object number
    // 1001. Consent ids count up from 5001.
    const std::string session = uuid(++sessions_);
    const std::string media = uuid(1000 + sessions_);
    media_ = media;
    EXPECT_TRUE(
        exec("INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,"
             "channels,codec,source,created_at,updated_at) VALUES ('" +
             media +
             "','Session recording',0,65536,'',0,48000,1,'aac_adts','recording','t','t');"
             "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,"
             "status,source_name,created_at,updated_at) VALUES ('" +
             session + "','" + kRecClient + "','" + media + "','recorded','Follow-up','2026-01-01',0,'" + status +
             "','Session recording','t','t')")
            .has_value());
    // Both participants grant both scopes, so a new session begins with four consent rows.
    grant(session, "recording", "granted");
    grant(session, "transcription_and_analysis", "granted");
    return session;
  }
  // Inserts one row per participant and never updates an earlier one. A later "withdrawn" stands
  // beside the "granted" row with the same time, 1000, and differs in order only by its higher id.
  void grant(const std::string& session, const std::string& scope, const std::string& decision) {
    for (const auto& [participant, key] : {std::pair<std::string, std::string>{R"({"kind":"therapist"})", "therapist"},
                                           {std::string(R"({"kind":"client","clientId":")") + kRecClient + "\"}",
                                            std::string("client:") + kRecClient}}) {
      EXPECT_TRUE(
          exec("INSERT INTO consent_records(id,client_id,session_id,participant,participant_key,scope,decision,at) "
               "VALUES ('" +
               uuid(5000 + ++consents_) + "','" + kRecClient + "','" + session + "','" + participant + "','" + key +
               "','" + scope + "','" + decision + "',1000)")
              .has_value());
    }
  }
  static std::string uuid(int n) {
    char id[40];
    // Pads the number to twelve digits: 1001 ends in 000000001001. The 36 characters and the
    // terminator fit in the 40 bytes.
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    return id;
  }
  // Gives the first column of the first row. A query without rows is an error here, not an empty
  // string.
  Result<std::string> text(const std::string& sql) {
    return vault_->with_connection([&](Connection& db) -> Result<std::string> {
      auto stmt = TRY(db.prepare_or_error(sql));
      if (stmt.step() != SQLITE_ROW) return std::unexpected(WorkspaceError::from_database_failure());
      return stmt.text(0);
    });
  }
  // A failed query gives -1, so it fails the caller's comparison instead of passing as a length of
  // 0.
  std::int64_t media_value(const std::string& column) {
    return count("SELECT " + column + " FROM media_objects WHERE id = '" + media_ + "'").value_or(-1);
  }
  // The stored stream, read back through the chunked reader.
  std::vector<std::uint8_t> stored_stream() {
    auto reader = recording::media::open_media_reader(vault_, media_);
    EXPECT_TRUE(reader.has_value());
    if (!reader) return {};
    std::vector<std::uint8_t> out;
    std::vector<std::uint8_t> buffer(50000);
    // The buffer is smaller than a chunk, so a full chunk takes two reads, of 50000 and 15536
    // bytes. A read error is recorded as a test failure and ends the loop with the bytes gathered
    // so far.
    while (true) {
      auto n = reader->read(buffer);
      EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message);
      if (!n || *n == 0) break;
      out.insert(out.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    return out;
  }

  std::string media_;
  int sessions_ = 0;
  int consents_ = 0;
};

}  // namespace talvorin::vault::testing
