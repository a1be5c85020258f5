// A second keyed connection to the open workspace's database file, for readers that must
// not hold the vault's locks (client exports, backups). Opened under the workspace gate;
// the caller owns and closes it.
#pragma once

#include <memory>

#include "ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault {
class Vault;

Result<std::unique_ptr<Connection>> open_backup_source(Vault& vault);

}  // namespace talvorin::vault
