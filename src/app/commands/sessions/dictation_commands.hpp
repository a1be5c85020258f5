// The page's dictation commands: start a dictation into an editor, stop it (waiting for the
// last words), read the last published dictation status (answered inside the invoke handler),
// and prepare the dictation models ahead of use.
#pragma once

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::sessions {

Status register_dictation_commands(CommandTable& table);

}  // namespace talvorin::app::commands::sessions
