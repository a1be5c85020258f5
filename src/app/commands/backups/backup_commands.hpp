// The backup and recovery-key commands: backup settings, the destination folder, a manual
// backup as a job, and the recovery-key step (begin, confirm, save to a file, print, close).
// Each binds its work to the open workspace through `backup_context`.
#pragma once

#include <filesystem>
#include <functional>

#include "services/backup/recovery_context.hpp"
#include "app/commands/command.hpp"
#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::backups {

// Where the speech worker is, for printing through its document role.
struct RecoveryKeyPrinting {
  std::function<Result<std::filesystem::path>()> locate_worker;
};

// The bound owner's recovery-key store, the app lock's confirmation and the vault's close
// generation; reads no database row and never waits.
Result<services::backup::RecoveryContext> backup_context(const CommandContext& context);

Status register_backup_commands(CommandTable& table);

}  // namespace talvorin::app::commands::backups
