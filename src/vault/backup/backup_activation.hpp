// The vault's restore operations: what a restore needs beyond the normal open path. Each
// opens the vault folder's database directly, on a private connection, with an explicitly
// chosen key, and verifies it: the live workspace's key and verified activity-log head before
// a cut-over, storing a key and proving it reads back, verifying the installed restored
// database (and recording the restore in its log), verifying a reinstated previous one.
// None changes the vault's own state (open, locked or failed). Every call blocks; the
// verifying ones never wait for the vault's state lock: a busy or open vault is refused.
#pragma once

#include <filesystem>
#include <memory>
#include <utility>

#include "core/ipc/workspace_error.hpp"
#include "domain/audit/audit.hpp"
#include "vault/backup/backup_snapshot.hpp"
#include "vault/database.hpp"
#include "vault/vault.hpp"
#include "vault/vault_key.hpp"
#include "vault/vault_owner.hpp"

namespace talvorin::vault::backup {

inline constexpr std::string_view kCopiesUnverified =
    "The saved workspace copies could not be verified. Reopen Talvorin to recover them.";

// Code `vault_unreadable` with the sentence above.
WorkspaceError copies_error();

Result<std::unique_ptr<Connection>> restore_connection(const std::filesystem::path& folder, const VaultKey& key,
                                                       int flags);
Status replace_restore_key(Vault& vault, const VaultKey& key);
// The live workspace's key and its activity-log head, agreed by the live connection and a
// second read-only one opened with the key the keyring holds.
Result<std::pair<VaultKey, domain::audit::AuditHead>> restore_current_material(Vault& vault, const VaultOwner& owner);
Status verify_installed_restore(Vault& vault, const VaultOwner& owner, const BackupManifest& manifest);
Status verify_rollback_restore(Vault& vault, const VaultOwner& owner, const domain::audit::AuditHead& expected);

}  // namespace talvorin::vault::backup
