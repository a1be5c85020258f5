// The start-up recovery notice: `take_recovery_notice` answers, once, what the last run left cut
// off (`{"message": sentence}`), or null when nothing was or it was already taken.
#pragma once

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::backups {

Status register_recovery_notice_commands(CommandTable& table);

}  // namespace talvorin::app::commands::backups
