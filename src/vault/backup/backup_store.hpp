// The backup settings row and the history of published backups (tables in backup_state.cpp):
// what the backup service and the backup commands read and change. Settings changes and a
// recorded backup are audited writes; the history is trimmed whole or not at all.
// Free functions over the shared Vault; they block on its locks (run them on the blocking pool).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/backup/backup.hpp"
#include "vault/backup/backup_files.hpp"
#include "vault/vault_fwd.hpp"
#include "vault/vault_owner.hpp"

namespace talvorin::vault::backup {

struct BackupConfiguration {
  std::optional<std::int64_t> last_success_at;
  std::optional<std::filesystem::path> destination;
  std::int64_t workspace_created_at = 0;
  bool automatic = true;

  domain::backup::BackupSettings view(bool recovery_key_configured, std::int64_t now_ms) const;
};

// `n` changed rows of the settings row must be exactly one.
Status require_settings_row(std::int64_t n);

Result<BackupConfiguration> backup_configuration(Vault& vault);
Status set_automatic_backups(Vault& vault, bool automatic);
Status set_backup_destination(Vault& vault, const std::filesystem::path& folder);

// The record of a published backup: its history row, the last success time and the
// `backup_created` event, in one audited transaction, for the owner the backup names.
Status record_backup(Vault& vault, const VaultOwner& owner, const ManagedBackup& managed, std::string_view destination);

Result<std::vector<ManagedBackup>> managed_backups(Vault& vault, const std::filesystem::path& destination);
Status remove_backup_history(Vault& vault, const std::vector<std::string>& ids);
Result<bool> backup_was_completed(Vault& vault, std::string_view backup_id);

}  // namespace talvorin::vault::backup

namespace talvorin::vault::backup::state {

// The backup state row; created by opening::initialize in its order.
Status initialize(Connection& connection);  // backup_state.cpp

}  // namespace talvorin::vault::backup::state
