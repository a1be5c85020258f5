/*
 * Checks the vault's database files around a restore, on connections separate from the vault's own
 * session. The checks take the key from the vault's key provider, open the database in the vault
 * folder, confirm the owner and verify the audit log. The two that judge a swapped-in database
 * need a closed vault, and move the audit anchor to the verified head before audit::verify_full
 * tests database and anchors together. Many failures are folded into copies_error, so the caller
 * sees one message whichever step failed.
 */
#include "vault/backup/backup_activation.hpp"

#include <chrono>

#include "core/base/try.hpp"
#include "vault/audit/audit_store.hpp"
#include "vault/open.hpp"
#include "vault/schema.hpp"

namespace talvorin::vault::backup {
namespace {

using domain::audit::AuditHead;

Result<VaultKey> stored_key(Vault& vault) {
  auto key = vault.key_provider()->load_existing_key();
  if (!key || !*key) return std::unexpected(copies_error());
  return std::move(**key);
}

Status require_initialized(Connection& db, const VaultOwner& owner) {
  if (!TRY(vault::is_initialized(db, owner))) return std::unexpected(copies_error());
  return {};
}

// The vault holds no open connection, without waiting for it.
Status require_closed(Vault& vault) {
  // Only an open vault is refused here; the locked and failed states both pass. A lock held
  // elsewhere or a poisoned state is refused too, since the state cannot be read reliably then.
  auto locked = VaultLocks::state(vault).try_lock();
  if (!locked || locked->poisoned) return std::unexpected(copies_error());
  if (std::holds_alternative<VaultOpen>(*locked->guard)) return std::unexpected(copies_error());
  return {};
}

// Moves the anchor to a head the caller has already verified. The store is given the value loaded
// here as the expected one, so an anchor changed in between makes the call fail. An anchor already
// at this head needs no write, so a repeated call succeeds.
Status reanchor_verified(domain::audit::AuditAnchorStore& anchors, const AuditHead& head) {
  auto current = anchors.load();
  if (!current) return std::unexpected(copies_error());
  const auto next = domain::audit::AuditAnchor::committed(head);
  if (*current && **current == next) return {};
  if (!anchors.compare_and_store(*current, next)) return std::unexpected(copies_error());
  return {};
}

}  // namespace

WorkspaceError copies_error() {
  return WorkspaceError(WorkspaceErrorCode::VaultUnreadable, std::string(kCopiesUnverified));
}

Result<std::unique_ptr<Connection>> restore_connection(const std::filesystem::path& folder, const VaultKey& key,
                                                       int flags) {
  // SQLITE_OPEN_NOMUTEX turns off SQLite's own locking of the connection, so only one thread at a
  // time may use it.
  auto db = TRY(open_keyed_connection((folder / kDatabaseFileName).string(), key, flags | SQLITE_OPEN_NOMUTEX));
  if (!configure_memory(*db)) return std::unexpected(copies_error());
  return db;
}

Status replace_restore_key(Vault& vault, const VaultKey& key) {
  if (!vault.key_provider()->store_new_key(key)) return std::unexpected(copies_error());
  auto back = stored_key(vault);
  if (!back || back->to_storage().view() != key.to_storage().view()) return std::unexpected(copies_error());
  return {};
}

Result<std::pair<VaultKey, AuditHead>> restore_current_material(Vault& vault, const VaultOwner& owner) {
  auto anchors = TRY(vault.audit_anchor_store());
  AuditHead live;
  {
    // The guard covers the whole check of the live connection and ends with this block, before the
    // waiters are notified and the second connection is opened.
    auto locked = VaultLocks::state(vault).lock();
    if (locked.poisoned) return std::unexpected(WorkspaceError::internal(kPoisonedMessage));
    if (std::holds_alternative<VaultLocked>(*locked.guard))
      return std::unexpected(WorkspaceError::vault_locked(kLockedMessage));
    if (const auto* failed = std::get_if<VaultFailed>(&*locked.guard)) return std::unexpected(failed->error);
    auto& db = *std::get<VaultOpen>(*locked.guard).connection;
    TRY_VOID(require_initialized(db, owner));
    auto head = audit::verify_full(db, *anchors);
    if (!head) return std::unexpected(copies_error());
    live = *head;
  }
  VaultLocks::notify_import_waiters(vault);
  auto key = TRY(stored_key(vault));
  auto db = TRY(restore_connection(vault.directory(), key, SQLITE_OPEN_READONLY));
  TRY_VOID(require_initialized(*db, owner));
  auto second = audit::verify_full(*db, *anchors);
  // Both reads must give the same head: if the log grows between them, the call fails and no key
  // is returned.
  if (!second || *second != live) return std::unexpected(copies_error());
  return std::pair{std::move(key), live};
}

Status verify_installed_restore(Vault& vault, const VaultOwner& owner, const BackupManifest& manifest) {
  TRY_VOID(require_closed(vault));
  auto key = TRY(stored_key(vault));
  auto db = TRY(restore_connection(vault.directory(), key, SQLITE_OPEN_READWRITE));
  TRY_VOID(require_initialized(*db, owner));
  auto read = verify_connection(*db, 28, owner.issuer(), owner.subject(), BackupControl{});
  if (!read || *read != manifest) return std::unexpected(copies_error());
  // verify_chain needs no anchors, so it can judge the installed database while the anchor may
  // still describe the one it replaced. Only a head that passes is anchored.
  auto head = audit::verify_chain(*db);
  if (!head) return std::unexpected(copies_error());
  auto anchors = TRY(vault.audit_anchor_store_for(owner));
  if (!anchors) return std::unexpected(copies_error());
  TRY_VOID(reanchor_verified(*anchors, *head));
  // SQLite refuses to change this setting inside a transaction, so it must come before BEGIN.
  TRY_VOID(db->exec_or_error("PRAGMA synchronous=FULL"));
  TRY_VOID(db->exec_or_error("BEGIN IMMEDIATE"));
  const auto now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  if (now < 0 || manifest.metadata.backup_id.is_nil()) {
    db->rollback_if_open();
    return std::unexpected(copies_error());
  }
  auto next = audit::append(
      *db, *head,
      domain::audit::AuditEvent{now, manifest.metadata.backup_id, domain::audit::AuditEventKind::BackupRestored});
  if (!next) {
    db->rollback_if_open();
    return std::unexpected(copies_error());
  }
  if (!audit::commit_with_anchor(*db, *head, *next, *anchors)) return std::unexpected(copies_error());
  if (!audit::verify_full(*db, *anchors)) return std::unexpected(copies_error());
  return {};
}

Status verify_rollback_restore(Vault& vault, const VaultOwner& owner, const AuditHead& expected) {
  TRY_VOID(require_closed(vault));
  auto key = TRY(stored_key(vault));
  auto db = TRY(restore_connection(vault.directory(), key, SQLITE_OPEN_READONLY));
  TRY_VOID(require_initialized(*db, owner));
  auto head = audit::verify_chain(*db);
  // The head is compared before the anchor moves; otherwise a different database could become the
  // anchored one. No event is appended here, so the head stays at the expected value.
  if (!head || *head != expected) return std::unexpected(copies_error());
  auto anchors = TRY(vault.audit_anchor_store_for(owner));
  if (!anchors) return std::unexpected(copies_error());
  TRY_VOID(reanchor_verified(*anchors, expected));
  if (!audit::verify_full(*db, *anchors)) return std::unexpected(copies_error());
  return {};
}

}  // namespace talvorin::vault::backup
