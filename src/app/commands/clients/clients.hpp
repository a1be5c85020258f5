// The page's client commands: list, create, update, archive, restore and delete. Each passes
// the main-window gate, runs one vault operation on the blocking pool and tells the knowledge
// index about the clients whose indexed records it may have changed.
#pragma once

#include <expected>
#include <string>

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::clients {

Status register_client_commands(CommandTable& table);

}  // namespace talvorin::app::commands::clients
