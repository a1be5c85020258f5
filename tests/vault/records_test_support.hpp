// Rows the clinical-record tests need that other stores create: sessions in a given state and
// their media objects, written straight into a real vault.
#pragma once

#include <string>

#include "vault_fixture.hpp"

namespace talvorin::vault::testing {

class RecordsTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    open();
  }
  Status exec(const std::string& sql) {
    return vault_->with_write_connection([&](Connection& db) { return db.exec_or_error(sql); });
  }
  Result<std::int64_t> count(const std::string& sql) {
    return vault_->with_connection([&](Connection& db) -> Result<std::int64_t> {
      auto stmt = TRY(db.prepare_or_error(sql));
      if (stmt.step() != SQLITE_ROW) return std::unexpected(WorkspaceError::from_database_failure());
      return stmt.integer(0);
    });
  }
  // A recorded session of `client` with its own media object, or a notes-only one.
  void add_session(const std::string& id, const std::string& client, const std::string& status,
                   const std::string& extra_columns = "", const std::string& extra_values = "",
                   const std::string& date = "2026-01-01", bool with_media = true) {
    const std::string media = with_media ? "'m-" + id + "'" : "NULL";
    if (with_media) {
      ASSERT_TRUE(exec("INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,"
                       "channels,codec,created_at,updated_at) VALUES ('m-" + id + "','a',0,65536,'',0,48000,1,'aac','t','t');"
                       "INSERT INTO media_chunks(media_id,chunk_index,data) VALUES ('m-" + id + "',0,X'00')")
                      .has_value());
    }
    ASSERT_TRUE(exec("INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,"
                     "status,source_name,created_at,updated_at" + extra_columns + ") VALUES ('" + id + "','" + client +
                     "'," + media + ",'" + (with_media ? "recorded" : "notes") + "','Follow-up','" + date + "',0,'" +
                     status + "','','t','t'" + extra_values + ")")
                    .has_value());
  }
};

}  // namespace talvorin::vault::testing
