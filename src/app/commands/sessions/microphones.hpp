// The page's microphone commands outside a recording: read and request the permission to use
// the microphone, list the input devices, and start, move or stop the level preview.
#pragma once

#include <expected>
#include <string>

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::sessions {

Status register_microphone_commands(CommandTable& table);

}  // namespace talvorin::app::commands::sessions
