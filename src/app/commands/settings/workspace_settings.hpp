// The settings screen's commands: read the workspace settings and save them against the
// revision the page last read. Neither sends an event; the page takes the saved settings from
// the reply.
#pragma once

#include <expected>
#include <string>

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::settings {

Status register_workspace_settings_commands(CommandTable& table);

}  // namespace talvorin::app::commands::settings
