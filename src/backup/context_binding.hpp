// Binds a RecoveryContext to the workspace the account workspace holds open: the bound
// owner's identity, the installed app lock (its confirmation of the user for sensitive steps)
// and the vault's close generation. Used by the backup commands, the automatic loop and the
// resumption of a paused backup after unlock. Never waits; any thread.
#pragma once

#include "account_workspace/account_workspace.hpp"
#include "app_lock/app_lock_services.hpp"
#include "backup/recovery_context.hpp"
#include "backup/recovery_service.hpp"

namespace talvorin::backup {

Result<RecoveryContext> bind_context(vault::Vault& vault, const RecoveryKeyService& keys,
                                     account_workspace::AccountWorkspace& workspace,
                                     const app_lock::AppLockServices* locks);

}  // namespace talvorin::backup
