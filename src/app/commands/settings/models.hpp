// The page's model commands: the on-device model status (which also makes sure provisioning
// runs) and the first-run setup picture per capability with disk space and voice setup.
#pragma once

#include <expected>
#include <string>

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::settings {

Status register_model_commands(CommandTable& table);

}  // namespace talvorin::app::commands::settings
