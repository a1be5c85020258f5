/*
 * Builds a new vault's schema while holding the database's write lock. initialize looks for an
 * existing schema inside its own transaction and calls create_all only when there is none.
 * create_all lets the stores create their tables and adds the rows that identify the vault and its
 * owner. A failure at any step rolls everything back, so a later open can start over.
 */
#include "vault/opening/schema_creation.hpp"

#include "domain/errors/workspace_storage_error.hpp"
#include "vault/assistant/assistant_schema.hpp"
#include "vault/clients/clients.hpp"
#include "vault/notes/notes_schema.hpp"
#include "vault/recording/media.hpp"
#include "vault/sessions/sessions_schema.hpp"
#include "vault/audit/audit_store.hpp"
#include "vault/backup/backup_store.hpp"
#include "vault/consent/consent.hpp"
#include "vault/knowledge/knowledge_store.hpp"
#include "vault/mood/mood.hpp"
#include "vault/schema.hpp"
#include "vault/vocabulary/vocabulary_rows.hpp"
#include "vault/time_text.hpp"
#include "vault/voice/voice_schema.hpp"
#include "vault/workspace/settings.hpp"

namespace talvorin::vault::opening {
namespace {

WorkspaceError database_failure() { return WorkspaceError::from_database_failure(); }

// The schema's own table: its version, the vault's identity and its owner.
constexpr std::string_view kMetaTable = R"sql(
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
)sql";

Status insert_meta(Connection& connection, std::string_view key, std::string_view value) {
  // A plain INSERT on purpose: key is the primary key, so writing the same one twice fails the
  // creation instead of replacing a value.
  auto stmt = TRY(connection.prepare_or_error("INSERT INTO meta(key, value) VALUES (?1, ?2)"));
  return stmt.bind(1, key).bind(2, value).run();
}

// Every store's tables, indexes and triggers in this order: a table before the triggers of
// later stores that use it.
Status create_all(Connection& connection, const VaultOwner& owner) {
  if (connection.exec(kMetaTable) != SQLITE_OK) return std::unexpected(database_failure());
  TRY_VOID(workspace::initialize(connection));
  TRY_VOID(vocabulary::initialize(connection));
  TRY_VOID(clients::initialize(connection));
  TRY_VOID(recording::media::initialize(connection));
  TRY_VOID(sessions::initialize(connection));
  TRY_VOID(sessions::transcripts::initialize(connection));
  TRY_VOID(notes::initialize(connection));
  TRY_VOID(mood::initialize(connection));
  TRY_VOID(assistant::initialize(connection));
  // Read once, so that the meta row and the settings row carry the same time.
  const std::string created_at = now_rfc3339();
  TRY_VOID(insert_meta(connection, "schema_version", kVersionText));
  TRY_VOID(insert_meta(connection, "vault_id", random_uuid_v4()));
  TRY_VOID(insert_meta(connection, "created_at", created_at));
  TRY_VOID(insert_meta(connection, "owner_issuer", owner.issuer()));
  TRY_VOID(insert_meta(connection, "owner_subject", owner.subject()));
  {
    // The settings row is part of the creation, so a committed schema already has it. Only the
    // time is bound; the rest are fixed starting values at revision 1.
    auto stmt = TRY(connection.prepare_or_error(
        "INSERT INTO workspace_settings(id, profile_name, profile_role, default_session_type, default_language, "
        "default_speakers, revision, updated_at, deleted_at) "
        "VALUES (1, 'Clinician', 'Therapist', 'Follow-up', 'en', '2', 1, ?1, NULL)"));
    TRY_VOID(stmt.bind(1, created_at).run());
  }
  TRY_VOID(knowledge::sources::initialize(connection));
  // This result and the consent one are tested by hand to put a specific error in place of the
  // store's own, so the caller can tell which of the two failed.
  if (!audit::schema::initialize(connection)) {
    return domain::fail(domain::WorkspaceStorageError::SecurityStorage);
  }
  if (!consent::initialize(connection)) {
    return domain::fail(domain::WorkspaceStorageError::ConsentStorage);
  }
  TRY_VOID(voice::initialize(connection));
  TRY_VOID(notes::learning::initialize(connection));
  TRY_VOID(backup::state::initialize(connection));
  return {};
}

}  // namespace

Status initialize(Connection& connection, const VaultOwner& owner) {
  // IMMEDIATE takes the write lock before the check, so no other connection can create the schema
  // between the check and create_all.
  if (connection.exec("BEGIN IMMEDIATE") != SQLITE_OK) return std::unexpected(database_failure());
  auto existing = vault::is_initialized(connection, owner);
  if (!existing) {
    connection.rollback_if_open();
    return std::unexpected(existing.error());
  }
  if (*existing) {
    // Nothing has been written at this point; the rollback only ends the transaction and frees the
    // lock.
    connection.rollback_if_open();
    return {};
  }
  if (auto created = create_all(connection, owner); !created) {
    connection.rollback_if_open();
    return created;
  }
  // A COMMIT that fails, on a busy file for example, can leave the transaction open, so it is
  // rolled back explicitly.
  if (connection.exec("COMMIT") != SQLITE_OK) {
    connection.rollback_if_open();
    return std::unexpected(database_failure());
  }
  return {};
}

}  // namespace talvorin::vault::opening
