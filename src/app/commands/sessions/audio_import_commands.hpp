// The page's audio selection and job control commands: `pick_audio` (the file dialog, the
// probe and a selection token), `retry_job` and `pause_job`. The session of a chosen file is
// created by `create_session` through the import admission entry.
#pragma once

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::sessions {

Status register_audio_import_commands(CommandTable& table);

}  // namespace talvorin::app::commands::sessions
