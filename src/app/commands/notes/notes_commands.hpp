// The page's notes commands that run one notes-store operation each: the clinician vocabulary
// and wording rules, writing learning, note formats, the note-sources switch and the notes
// settings. None sends an event; the page takes the new state from the reply.
#pragma once

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::notes {

Status register_notes_commands(CommandTable& table);

}  // namespace talvorin::app::commands::notes
