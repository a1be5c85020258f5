// The page's microphone commands outside a recording: read and request the permission to use
// the microphone, list the input devices, and start, move or stop the level preview.
#pragma once

#include <expected>
#include <string>

#include "commands/command_table.hpp"

namespace talvorin::commands {

Status register_microphone_commands(CommandTable& table);

}  // namespace talvorin::commands
