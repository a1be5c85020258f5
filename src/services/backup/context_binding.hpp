// Binds a RecoveryContext to the workspace the account workspace holds open: the bound
// owner's identity, the installed app lock (its confirmation of the user for sensitive steps)
// and the vault's close generation. Used by the backup commands, the automatic loop and the
// resumption of a paused backup after unlock. Never waits; any thread.
#pragma once

#include "security/account_workspace/account_workspace.hpp"
#include "security/app_lock/app_lock_services.hpp"
#include "services/backup/recovery_context.hpp"
#include "services/backup/recovery_service.hpp"

namespace talvorin::services::backup {

Result<RecoveryContext> bind_context(vault::Vault& vault, const RecoveryKeyService& keys,
                                     security::account_workspace::AccountWorkspace& workspace,
                                     const security::app_lock::AppLockServices* locks);

}  // namespace talvorin::services::backup
