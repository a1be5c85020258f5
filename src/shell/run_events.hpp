// The application's run events: a quit held back while a recording is open, the workspace
// brought forward on reopen, and the ordered shutdown when the event loop ends.
#pragma once

#include "desktop_api/app_handle.hpp"
#include "desktop_api/page_load.hpp"
#include "setup/shutdown_steps.hpp"

namespace talvorin::shell {

// What must be stopped at exit, registered by the setup hook.
using setup::ShutdownSteps;

void on_run_event(desktop::AppHandle& app, desktop::RunEvent& event);

}  // namespace talvorin::shell
