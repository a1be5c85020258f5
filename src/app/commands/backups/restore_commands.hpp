// The restore commands: choose a backup file, prove its recovery key (the preview counts),
// confirm the restore over the open workspace, or close the choice. The selection belongs to
// the RestoreService, the cut-over to the account workspace.
#pragma once

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::backups {

Status register_restore_commands(CommandTable& table);

}  // namespace talvorin::app::commands::backups
