// The assistant's client documents and session briefs: listing, reading, editing, deleting,
// copying and exporting drafts, and the newest brief of a client. The vault work runs on the
// blocking pool under the command's share of the workspace access; copies share the note
// copies' permit and PDF exports the note exports' permit (`NoteExports`).
#pragma once

#include "app/commands/command_table.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::app::commands::assistant {

Status register_assistant_draft_commands(CommandTable& table);

}  // namespace talvorin::app::commands::assistant
