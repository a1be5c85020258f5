// The page's voice commands: the clinician's voice setup and enrollment runs, the voice
// settings, forgetting a voice and a client's voice status.
#pragma once

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::clients {

Status register_voice_commands(CommandTable& table);

}  // namespace talvorin::app::commands::clients
