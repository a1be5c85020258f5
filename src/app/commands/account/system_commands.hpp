// The shell's page commands that report on the system and open the product's links.
#pragma once

#include <expected>
#include <string>

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::account {

Status register_system_commands(CommandTable& table);

}  // namespace talvorin::app::commands::account
