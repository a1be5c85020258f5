// A second keyed connection to the open workspace's database file, for readers that must
// not hold the vault's locks (client exports, backups). Opened under the workspace gate;
// the caller owns and closes it.
#pragma once

#include <memory>

#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"
#include "vault/vault_owner.hpp"

namespace talvorin::vault::backup {

Result<std::unique_ptr<Connection>> open_backup_source(Vault& vault);

}  // namespace talvorin::vault::backup

namespace talvorin::vault::backup {

// The owner of the open workspace and a connection of the backup's own, set up for backups.
struct BackupSource {
  std::unique_ptr<VaultOwner> owner;
  std::unique_ptr<Connection> connection;
};
Result<BackupSource> open_backup_source_with_owner(Vault& vault);
// The owner of the open workspace; the vault's own error when it is not open.
Result<VaultOwner> backup_owner(Vault& vault);

}  // namespace talvorin::vault::backup
