// Rows the clinical-record tests need that other stores create: sessions in a given state and
// their media objects, written straight into a real vault whose activity log is admitted the
// way the workspace open admits it.
#pragma once

#include <memory>
#include <string>

#include "vault/audit/audit_runtime.hpp"
#include "vault/audit/keychain_audit_anchor_store.hpp"
#include "vault/security_identity.hpp"
#include "vault/opening/schema_creation.hpp"
#include "vault/opening/store_hooks.hpp"
#include "vault_fixture.hpp"

namespace talvorin::vault::testing {

// As `open_for_test`, with the activity log admitted against `anchors`.
inline Status open_records_vault(Vault& vault, const VaultKey& key, const VaultOwner& owner,
                                 const std::shared_ptr<domain::audit::AuditAnchorStore>& anchors) {
  // Held until the function returns, so no other user of the vault meets a connection that is only
  // partly set up. An early return leaves the guarded state as it was.
  auto locked = VaultLocks::state(vault).lock();
  const fs::path path = vault.database_path();
  // Taken before the open, which creates the file. It decides the directory, the open mode and
  // what the audit runtime is told.
  const bool fresh = !fs::exists(path);
  if (fresh) TRY_VOID(ensure_private_dir(vault.directory()));
  auto connection = TRY(open_keyed_connection(path.string(), key, fresh ? kOpenCreate : kOpenExisting));
  // Done before anything is written to the new file, and again after the journal settings, since
  // SQLite may by then have put journal files beside it.
  if (fresh) TRY_VOID(restrict_database_files(path));
  // Not the same question as fresh: a file can exist without a schema, for instance after an open
  // that failed halfway. Such a file is opened as existing but is still initialized below.
  const bool exists = TRY(vault::is_initialized(*connection, owner));
  // SQLite needs a change to auto-vacuum before the first table exists, so this batch goes ahead
  // of initialize.
  if (!exists) TRY_VOID(apply_batch(*connection, kVacuumBatch));
  TRY_VOID(apply_batch(*connection, kSessionSettingsBatch));
  if (!exists) TRY_VOID(vault::opening::initialize(*connection, owner));
  // Comes after initialize, so that on a new vault the schema is in place before the activity log
  // is admitted.
  auto admitted = audit::AuditRuntime::open(*connection, anchors, fresh);
  if (!admitted) return std::unexpected(audit::to_workspace_error(admitted.error()));
  TRY_VOID(apply_batch(*connection, kJournalSettingsBatch));
  TRY_VOID(set_checkpoint_on_close(*connection, true));
  TRY_VOID(restrict_database_files(path));
  vault::opening::install_store_hooks(vault);
  TRY_VOID(open_state(*connection, vault.vocabulary_cache()));
  *locked.guard = VaultOpen{owner, std::move(*admitted), std::move(connection)};
  // Last, once the guarded state holds the owner, the log and the connection, so a ready vault is
  // one that can be used.
  VaultLocks::set_ready(vault, true);
  return {};
}

inline std::shared_ptr<audit::KeychainAuditAnchorStore> anchors_in(
    const std::shared_ptr<platform::keychain::Keychain>& keychain) {
  // Built from fixed values, so two stores made over the same keychain use the same identity.
  const auto identity = SecurityIdentity::for_owner("org.example.talvorin", test_owner()).value();
  return std::make_shared<audit::KeychainAuditAnchorStore>(keychain, identity);
}

// Base for tests on an open records vault. The anchor store is a member so that a test can close
// the vault and open it again against the same anchors. SQL text is put together by plain
// concatenation, so ids and values passed to the helpers must not contain a quote.
class RecordsTest : public VaultTest {
 protected:
  void SetUp() override {
    VaultTest::SetUp();
    anchors_ = anchors_in(keychain_);
    ASSERT_TRUE(open_records_vault(*vault_, fixed_key(1), test_owner(), anchors_).has_value());
  }
  // Activity-log events of `kind` about `object`.
  std::int64_t events(std::string_view kind, const std::string& object) {
    // A failed query gives -1, so it cannot pass for a count of 0 events.
    return count("SELECT COUNT(*) FROM audit_events WHERE kind = '" + std::string(kind) + "' AND object_id = '" +
                 object + "'")
        .value_or(-1);
  }
  Status exec(const std::string& sql) {
    // Runs on the write connection and accepts several statements in one string, which add_session
    // relies on.
    return vault_->with_write_connection([&](Connection& db) { return db.exec_or_error(sql); });
  }
  Result<std::int64_t> count(const std::string& sql) {
    return vault_->with_connection([&](Connection& db) -> Result<std::int64_t> {
      auto stmt = TRY(db.prepare_or_error(sql));
      // No row counts as a failure, just like an error. COUNT queries give a row even when nothing
      // matches, but a plain SELECT of a missing row ends here.
      if (stmt.step() != SQLITE_ROW) return std::unexpected(WorkspaceError::from_database_failure());
      return stmt.integer(0);
    });
  }
  std::shared_ptr<audit::KeychainAuditAnchorStore> anchors_;

  // A recorded session of `client` with its own media object, or a notes-only one.
  void add_session(const std::string& id, const std::string& client, const std::string& status,
                   const std::string& extra_columns = "", const std::string& extra_values = "",
                   const std::string& date = "2026-01-01", bool with_media = true) {
    // The quotes are part of the value, because NULL must go into the statement without them.
    const std::string media = with_media ? "'m-" + id + "'" : "NULL";
    if (with_media) {
      // The media row goes in before the session that refers to it.
      ASSERT_TRUE(
          exec("INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,"
               "channels,codec,created_at,updated_at) VALUES ('m-" +
               id +
               "','a',0,65536,'',0,48000,1,'aac','t','t');"
               "INSERT INTO media_chunks(media_id,chunk_index,data) VALUES ('m-" +
               id + "',0,X'00')")
              .has_value());
    }
    // The extra columns and values are appended directly to the lists, so each must begin with a
    // comma and both must match in order, such as ",archived_at" with ",'t'".
    ASSERT_TRUE(
        exec("INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,"
             "status,source_name,created_at,updated_at" +
             extra_columns + ") VALUES ('" + id + "','" + client + "'," + media + ",'" +
             (with_media ? "recorded" : "notes") + "','Follow-up','" + date + "',0,'" + status + "','','t','t'" +
             extra_values + ")")
            .has_value());
  }
};

}  // namespace talvorin::vault::testing
