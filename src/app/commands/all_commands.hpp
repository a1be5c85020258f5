// The commands whose handlers live below the desktop shell. The shell adds its own
// (start-up, shortcuts, licence window, recording focus) to the same table before routing.
#pragma once

#include <expected>
#include <string>

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands {

Status register_service_commands(CommandTable& table);

}  // namespace talvorin::app::commands
