// One attempt of an encrypted backup, on a blocking thread: checks the destination folder
// with a probe file, removes what an earlier unfinished attempt left there, exports the vault
// into a staging file, verifies it, publishes it under its final name without replacing
// anything, records it in the vault and prunes older backups of the folder. A failure before publication leaves the
// folder and the vault as they were; a failure after it leaves the published file. Stateless; the control's cancel flag
// stops it at its next check point.
#pragma once

#include <cstddef>
#include <filesystem>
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
  // An earlier backup into the folder stopped part-way (the process ended); its files were removed.
  bool earlier_unfinished = false;
};

// Removes what an unfinished backup leaves in `folder`: its staging file, the database's journal
// beside it and folder probes, only regular files of this user. The number removed.
std::size_t remove_unfinished_backup_files(const std::filesystem::path& folder);

// Cancelled: code `cancelled` "Backup cancelled."; anything else: `vault_error` with its sentence.
WorkspaceError backup_error(BackupError error);

Result<BackupCompletion> backup_work(vault::Vault& vault, RecoveryKeyService& keys, const RecoveryContext& context,
                                     const std::string& backup_id, BackupControl control,
                                     const vault::backup::StepProbe& probe = {});

}  // namespace talvorin::services::backup
