// The page's mood commands: `get_mood_analysis` (the stored analysis of a session, or null) and
// `start_mood_analysis` (a new analysis of one speaker as a background job).
#pragma once

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::clients {

Status register_mood_commands(CommandTable& table);

}  // namespace talvorin::app::commands::clients
