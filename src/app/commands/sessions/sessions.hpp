// The page's session and transcript commands: list, read, create a notes-only session,
// archive, restore and delete a session; read a transcript, open and close a transcript edit,
// save a correction and the speaker roster. Store work runs on the blocking pool under the
// command's share of the workspace access; edits go through the transcript edit service.
#pragma once

#include <expected>
#include <string>

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::sessions {

Status register_session_commands(CommandTable& table);

}  // namespace talvorin::app::commands::sessions
