/*
 * Moves the vault between its states under one lock and reads what the page shows first.
 * open_snapshot goes by the current state: an open vault of the same owner is read again, a stored
 * failure is repeated until a retry is asked for, and otherwise open_connection runs. That
 * function proves key and owner on a read-only connection before it opens an existing file for
 * writing, then sees to the schema, the activity log and the repairs. The connection stays with
 * open_snapshot until all of this has succeeded. Import waiters are notified at the end, after
 * success and failure alike.
 */
#include "vault/opening/open_snapshot.hpp"

#include <filesystem>

#include "core/base/try.hpp"
#include "domain/errors/workspace_storage_error.hpp"
#include "vault/audit/audit_runtime.hpp"
#include "vault/clients/clients.hpp"
#include "vault/open.hpp"
#include "vault/opening/schema_creation.hpp"
#include "vault/opening/store_hooks.hpp"
#include "vault/recording/imports.hpp"
#include "vault/schema.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/time_text.hpp"
#include "vault/vocabulary/approved_vocabulary.hpp"
#include "vault/workspace/settings.hpp"
#include "platform/log/log.hpp"

namespace talvorin::vault::opening {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInterruptedReason = "Transcription was interrupted when Talvorin closed.";

VaultSnapshot failed_snapshot(Vault& vault, const VaultFailed& failed) {
  VaultLocks::set_ready(vault, false);
  return VaultSnapshot{failed.status, domain::client::ClientListResponse{{}, "CL-001"}, {}, std::nullopt};
}

// The number of recordings it marked interrupted, besides. Each repair finds its rows on an index
// (the client state index holds the flags they look for), so an open reads no session row but
// the ones it mends: the rows carry the notes, and a caseload's would be read at every start.
Result<std::int64_t> run_repairs(Vault& vault, Connection& db, const std::string& now) {
  // A session that still has a live transcript goes to 'Needs review', one without to
  // 'Transcription failed'. Each statement here commits on its own. recover_interrupted begins a
  // transaction, which SQLite refuses inside another, so this function must not be called within
  // one.
  auto transcribing = TRY(db.prepare_or_error(
      "UPDATE sessions SET status = CASE WHEN EXISTS(SELECT 1 FROM transcripts t WHERE t.session_id = sessions.id "
      "AND t.deleted_at IS NULL) THEN 'Needs review' ELSE 'Transcription failed' END, failure_reason = ?1, "
      "interrupted = 1, revision = revision + 1, updated_at = ?2 WHERE rowid IN (SELECT rowid FROM sessions WHERE "
      "status = 'Transcribing' AND deleted_at IS NULL)"));
  TRY_VOID(transcribing.bind(1, std::string_view(kInterruptedReason)).bind(2, now).run());
  // The generation rises together with the release of the flag, so a number taken by the earlier
  // run no longer matches the row: 4 has become 5. The summary columns below follow the same rule.
  TRY_VOID(
      db.exec_or_error("UPDATE sessions SET mood_active = 0, mood_generation = mood_generation + 1 "
                       "WHERE rowid IN (SELECT rowid FROM sessions WHERE mood_active = 1)"));
  TRY_VOID(
      db.exec_or_error("UPDATE sessions SET summary_active = 0, summary_generation = summary_generation + 1 "
                       "WHERE rowid IN (SELECT rowid FROM sessions WHERE summary_active = 1)"));
  // Marked once the release is committed: a later open finds no claim of the last run left.
  const auto drafts = db.changes();
  // take_first_repairs stands on the left so that it is called even when no draft was released;
  // the other way round, an open with nothing to release would skip it.
  if (vault.take_first_repairs() && drafts > 0) vault.note_interrupted_drafts(static_cast<std::uint64_t>(drafts));
  auto recording = TRY(db.prepare_or_error(
      "UPDATE sessions SET status = 'Recording interrupted', interrupted = 1, revision = revision + 1, "
      "updated_at = ?1 WHERE status = 'Recording' AND deleted_at IS NULL"));
  TRY_VOID(recording.bind(1, now).run());
  // changes() speaks only of the latest statement, so it is read before the import recovery runs
  // its own.
  const std::int64_t recordings = db.changes();
  // Interrupted imports are the imports store's to recover, in a transaction of its own.
  TRY_VOID(recording::imports::recover_interrupted(db, now));
  return recordings;
}

// Steps that leave a connection: the key, the probe, the keyed open, the schema, the
// admission, the settings and the repairs. `connection` holds whatever was opened so far.
Result<VaultOpen> open_connection(Vault& vault, const VaultOwner& owner, bool after_authentication,
                                  const std::optional<domain::audit::AuditEvent>& recovery,
                                  std::unique_ptr<Connection>& connection) {
  const fs::path path = vault.database_path();
  std::error_code ec;
  // Only a definite absence counts as fresh. If the lookup itself fails, the code follows the path
  // of an existing file and creates neither a key nor a database.
  const bool fresh = !fs::exists(path, ec) && !ec;
  auto anchors = TRY(vault.audit_anchor_store_for(owner));

  // There are three outcomes: an error, no key stored yet, or a key. An invalid key is reported as
  // an unreadable vault, the other errors as a locked one.
  auto existing = vault.key_provider()->load_existing_key();
  if (!existing) {
    const auto& error = existing.error();
    return std::unexpected(error.kind == VaultKeyErrorKind::Invalid
                               ? WorkspaceError(WorkspaceErrorCode::VaultUnreadable, error.message)
                               : WorkspaceError::vault_locked(error.message));
  }
  std::optional<VaultKey> key = std::move(*existing);
  if (!key) {
    // A new key could not decrypt a file that is already there, so one is generated only when
    // there is no database.
    if (!fresh) return domain::fail(domain::WorkspaceStorageError::KeyMissing);
    auto generated = VaultKey::generate();
    if (!generated) return std::unexpected(WorkspaceError::vault_locked(generated.error().message));
    // The key is stored before the database is created. Stopping in between leaves a key without a
    // file, which the next open simply uses; the reverse order could leave a file that no key
    // opens.
    if (auto stored = vault.key_provider()->store_new_key(*generated); !stored)
      return std::unexpected(WorkspaceError::vault_locked(stored.error().message));
    key = std::move(*generated);
  }

  // Without the create flag, a file that vanishes after the check above makes the open fail
  // instead of yielding an empty database.
  int flags = kOpenExisting;
  if (fresh) {
    TRY_VOID(ensure_private_dir(vault.directory()));
    flags = kOpenCreate;
  } else {
    // Nothing may write to an existing file before a read-only open proves the key and the owner.
    const auto uri = probe_uri(path);
    if (!uri) return domain::fail(domain::WorkspaceStorageError::CannotOpen);
    auto probe = TRY(open_keyed_connection(*uri, *key, kOpenProbe));
    // Only an error matters here; the answer itself is asked for again on the writable connection.
    // The probe closes at the end of this block, before that connection is opened.
    TRY(vault::is_initialized(*probe, owner));
  }
  connection = TRY(open_keyed_connection(path.string(), *key, flags));
  if (fresh) TRY_VOID(restrict_database_files(path));
  const bool exists = TRY(vault::is_initialized(*connection, owner));
  // SQLite takes this setting without a full VACUUM only while the database has no tables, so it
  // must come before initialize.
  if (!exists) TRY_VOID(apply_batch(*connection, kVacuumBatch));
  // foreign_keys cannot be changed inside a transaction, so this batch runs before initialize
  // begins one.
  TRY_VOID(apply_batch(*connection, kSessionSettingsBatch));
  if (!exists) TRY_VOID(initialize(*connection, owner));

  // The log is opened after the schema step, which creates its tables in a new vault. The recovery
  // event is passed on only after an authentication.
  auto admitted = after_authentication
                      ? audit::AuditRuntime::open_after_authentication(*connection, anchors, fresh, recovery)
                      : audit::AuditRuntime::open(*connection, anchors, fresh);
  if (!admitted) {
    platform::log::error("talvorin-security: vault_open_audit {}", admitted.error());
    return std::unexpected(audit::to_workspace_error(admitted.error()));
  }
  if (admitted->lost_entries > 0) {
    platform::log::warning("talvorin-security: vault_open_audit lost_tail entries={}", admitted->lost_entries);
    vault.note_lost_log_entries(admitted->lost_entries);
  }
  // WAL mode is recorded in the database file, so the switch waits until the log has been
  // admitted.
  TRY_VOID(apply_batch(*connection, kJournalSettingsBatch));
  TRY_VOID(set_checkpoint_on_close(*connection, true));
  // For an existing vault this is the first time the folder's mode is set, after key, owner and
  // log were accepted.
  TRY_VOID(ensure_private_dir(vault.directory()));
  const auto interrupted = TRY(run_repairs(vault, *connection, now_rfc3339()));
  if (interrupted > 0) vault.note_interrupted_recordings(static_cast<std::uint64_t>(interrupted));
  // Needed again even for a fresh database: the switch to WAL and the repairs may have added
  // companion files since the first call.
  TRY_VOID(restrict_database_files(path));
  install_store_hooks(vault);
  if (!open_state(*connection, vault.vocabulary_cache()))
    return std::unexpected(WorkspaceError::from_database_failure());
  // The connection is left null; open_snapshot holds it and moves it in once this has returned.
  return VaultOpen{owner, std::move(*admitted), nullptr};
}

// The dashboard's recent sessions; the page reads the whole list behind its first paint.
constexpr std::size_t kRecentSessions = 7;

Result<VaultSnapshot> read_ready(Connection& db) {
  VaultSnapshot snapshot{VaultStatus{VaultStateKind::Ready, std::nullopt, kSchemaVersion}, {}, {}, std::nullopt};
  snapshot.settings = TRY(workspace::query_settings(db));
  snapshot.clients = TRY(clients::query_client_list(db));
  snapshot.sessions = TRY(sessions::query_recent_sessions(db, kRecentSessions));
  // Ends the transaction that read_snapshot began. On an earlier error it is still open, and
  // read_snapshot rolls it back.
  if (db.exec("COMMIT") != SQLITE_OK) return std::unexpected(WorkspaceError::from_database_failure());
  return snapshot;
}

Result<VaultSnapshot> read_snapshot(Vault& vault, Connection& db) {
  // One read transaction makes settings, clients and sessions show the same moment.
  if (db.exec("BEGIN DEFERRED") != SQLITE_OK) return std::unexpected(WorkspaceError::from_database_failure());
  auto snapshot = read_ready(db);
  if (!snapshot) {
    db.rollback_if_open();
    return snapshot;
  }
  // Ready is set only after every query and the commit have succeeded.
  VaultLocks::set_ready(vault, true);
  return snapshot;
}

}  // namespace

Result<VaultSnapshot> open_snapshot(Vault& vault, const VaultOwner& owner, bool retry, bool after_authentication,
                                    const std::optional<domain::audit::AuditEvent>& recovery) {
  // The lambda bounds the state lock: its guard is gone when the lambda returns, so the waiters
  // below are notified without it.
  Result<VaultSnapshot> result = [&]() -> Result<VaultSnapshot> {
    auto locked = VaultLocks::state(vault).lock();
    if (locked.poisoned) return std::unexpected(WorkspaceError::internal(kPoisonedMessage));
    VaultConnectionState& state = *locked.guard;
    if (auto* open = std::get_if<VaultOpen>(&state)) {
      if (open->owner == owner) return read_snapshot(vault, *open->connection);
      // Another owner has signed in: the vault stops being ready and is locked before its
      // connection is closed.
      VaultLocks::set_ready(vault, false);
      auto connection = std::move(open->connection);
      state = VaultLocked{};
      // The outcome is only remembered here and judged after the connection is closed and both
      // caches are dropped, so a failed setting cannot cut that cleanup short.
      const bool configured = set_checkpoint_on_close(*connection, false).has_value();
      connection.reset();
      vault.clear_playback();
      vocabulary::clear_vocabulary_cache(vault);
      if (!configured) return std::unexpected(WorkspaceError::from_database_failure());
      return std::unexpected(account_mismatch());
    }
    // Without a retry a stored failure is repeated and the disk is not touched. An account
    // mismatch is not kept like that: the state returns to Locked, so the next call tries a full
    // open.
    if (auto* failed = std::get_if<VaultFailed>(&state); failed != nullptr && !retry) {
      if (failed->error.code() == WorkspaceErrorCode::AccountMismatch) {
        state = VaultLocked{};
        return std::unexpected(account_mismatch());
      }
      return failed_snapshot(vault, *failed);
    }
    std::unique_ptr<Connection> connection;
    // Must exist before open_connection starts, so that it covers the whole attempt.
    const NoSpaceWatch no_space;
    auto opened = open_connection(vault, owner, after_authentication, recovery, connection);
    // A mismatch keeps its own error even when space ran out, because the branch below relies on
    // that code to go back to Locked instead of Failed.
    if (!opened && no_space.seen() && opened.error().code() != WorkspaceErrorCode::AccountMismatch) {
      // An open that could not write for want of space (its repairs, the activity log's recovery).
      opened = domain::fail(domain::WorkspaceStorageError::DiskFull);
      vault.note_stopped_for_no_space();
    }
    if (!opened) {
      // Closed without a checkpoint: nothing of a refused open reaches the main file.
      connection.reset();
      if (opened.error().code() == WorkspaceErrorCode::AccountMismatch) {
        state = VaultLocked{};
        return std::unexpected(opened.error());
      }
      // The next line takes VaultFailed with std::get, which throws on another alternative, so
      // record_failure has to leave that one in the state.
      VaultLocks::record_failure(state, opened.error());
      return failed_snapshot(vault, std::get<VaultFailed>(state));
    }
    opened->connection = std::move(connection);
    state = std::move(*opened);
    // If this read fails, the vault stays open, and the next call for the same owner takes the
    // short path and reads again.
    return read_snapshot(vault, *std::get<VaultOpen>(state).connection);
  }();
  VaultLocks::notify_import_waiters(vault);
  return result;
}

}  // namespace talvorin::vault::opening
