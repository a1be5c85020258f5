// The page's recording commands: start, pause, resume and finish a recording (or finish and
// quit), keep or discard an interrupted one, read the recording state and the live
// transcript, and prepare live transcription. `get_recording` and
// `prepare_live_transcription` answer inside the invoke handler and never wait on the
// recording service's operation lock.
#pragma once

#include <expected>
#include <string>

#include "app/commands/command_table.hpp"

namespace talvorin::app::commands::sessions {

Status register_recording_commands(CommandTable& table);

}  // namespace talvorin::app::commands::sessions
