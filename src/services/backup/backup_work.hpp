// One attempt of an encrypted backup, on a blocking thread: checks the destination folder
// with a probe file, exports the vault into a staging file there, verifies it, publishes it
// under its final name without replacing anything, records it in the vault and prunes older
// backups of the folder. A failure before publication leaves the folder and the vault as they
// were; a failure after it leaves the published file.
// Stateless; the control's cancel flag stops it at its next check point.
#pragma once

#include <memory>
#include <string>

#include "core/ipc/workspace_error.hpp"
#include "domain/backup/backup.hpp"
#include "services/backup/recovery_context.hpp"
#include "services/backup/recovery_service.hpp"
#include "vault/backup/backup_files.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::backup {

using domain::backup::BackupControl;
using domain::backup::BackupError;

struct BackupCompletion {
  bool cleanup_deferred = false;
};

// Cancelled: code `cancelled` "Backup cancelled."; anything else: `vault_error` with its sentence.
WorkspaceError backup_error(BackupError error);

Result<BackupCompletion> backup_work(vault::Vault& vault, RecoveryKeyService& keys, const RecoveryContext& context,
                                     const std::string& backup_id, BackupControl control,
                                     const vault::backup::StepProbe& probe = {});

}  // namespace talvorin::services::backup
