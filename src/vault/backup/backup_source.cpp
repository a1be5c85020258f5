/*
 * Opens a second connection to the database file of an open vault, keyed with the vault's existing
 * key, and hands it to the caller. Both public openers go through open_source, which first asks
 * backup_owner for the owner and then checks the new connection against it. An error at any step
 * returns early, and a connection already opened is closed with its unique_ptr.
 */
#include "vault/backup/backup_source.hpp"

#include "core/base/try.hpp"
#include "domain/errors/workspace_storage_error.hpp"
#include "vault/backup/backup_snapshot.hpp"
#include "vault/open.hpp"
#include "vault/schema.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::backup {

namespace {

Result<std::pair<VaultOwner, std::unique_ptr<Connection>>> open_source(Vault& vault) {
  // Held until open_source returns, so it covers the owner lookup, the key load and the opening,
  // but not the caller's later use of the connection.
  const auto hold = TRY(vault.try_access());
  std::optional<VaultOwner> owner = TRY(backup_owner(vault));
  auto key = vault.key_provider()->load_existing_key();
  if (!key) return std::unexpected(WorkspaceError::vault_locked(key.error().message));
  if (!*key) {
    return domain::fail(domain::WorkspaceStorageError::KeyMissing);
  }
  auto connection = TRY(open_keyed_connection(vault.database_path().string(), **key, kOpenExisting));
  TRY_VOID(apply_batch(*connection, kSessionSettingsBatch));
  // Checks through the new connection itself that the file belongs to the owner read above.
  if (!TRY(vault::is_initialized(*connection, *owner))) return std::unexpected(WorkspaceError::from_database_failure());
  return std::pair{std::move(*owner), std::move(connection)};
}

}  // namespace

Result<VaultOwner> backup_owner(Vault& vault) {
  auto locked = VaultLocks::state(vault).lock();
  // Checked before the guarded state is looked at.
  if (locked.poisoned) return std::unexpected(WorkspaceError::internal(kPoisonedMessage));
  (void)TRY(VaultLocks::ready_connection(*locked.guard));
  return std::get<VaultOpen>(*locked.guard).owner;
}

Result<std::unique_ptr<Connection>> open_backup_source(Vault& vault) {
  auto opened = TRY(open_source(vault));
  return std::move(opened.second);
}

Result<BackupSource> open_backup_source_with_owner(Vault& vault) {
  auto opened = TRY(open_source(vault));
  if (!backup::configure_memory(*opened.second))
    return std::unexpected(WorkspaceError::vault_locked("The workspace is locked."));
  return BackupSource{std::make_unique<VaultOwner>(std::move(opened.first)), std::move(opened.second)};
}

}  // namespace talvorin::vault::backup
