// The page's session voice review: reading a session's speakers as the voice store sees them,
// the clinician's review of them, and confirming or declining the offer to learn the client's
// voice.
#pragma once

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::clients {

Status register_voice_review_commands(CommandTable& table);

}  // namespace talvorin::app::commands::clients
