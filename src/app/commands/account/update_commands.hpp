// The page's update commands: read the update state, check for a release, hide an offered
// one, start its install and answer the install confirmation. Thin: the update service holds
// every rule.
#pragma once

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::account {

Status register_update_commands(CommandTable& table);

}  // namespace talvorin::app::commands::account
