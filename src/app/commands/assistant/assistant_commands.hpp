// The assistant's chat and conversation commands: sending a question (its progress streamed as
// "assistant-chunk" and "assistant-tool-step"), stopping it, the chats, the settings, a
// citation's proof and the warm-up.
#pragma once

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::assistant {

Status register_assistant_commands(CommandTable& table);

}  // namespace talvorin::app::commands::assistant
