// The first answer to SIGTERM and SIGINT, installed before anything else starts: a signal that
// comes while the program is still starting is remembered instead of ending the process by its
// default action; the event loop asks `quit_signal_caught` once its own handlers are in place
// and then quits cleanly. The handler only sets a flag (async-signal-safe); callable from any
// thread.
#pragma once

namespace talvorin::platform::process {

void catch_quit_signals();
bool quit_signal_caught();

}  // namespace talvorin::platform::process
