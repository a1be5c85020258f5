// The page's note drafting and note version commands: starting a draft from a transcript or a
// recap (a summary job), the session's draft as it stands, saving edits and clinician notes,
// finalising, amending and reading finalised versions. The note writes tell the knowledge
// index that the session changed; progress of a draft reaches the page through `jobs-changed`.
#pragma once

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::notes {

Status register_summary_commands(CommandTable& table);

}  // namespace talvorin::app::commands::notes
