// The application's run events: a quit held back while a recording is open, the workspace
// brought forward on reopen, and the ordered shutdown when the event loop ends.
#pragma once

#include "desktop/api/app_handle.hpp"
#include "desktop/api/page_load.hpp"
#include "app/setup/shutdown_steps.hpp"

namespace talvorin::app::shell {

// What must be stopped at exit, registered by the setup hook.
using setup::ShutdownSteps;

void on_run_event(desktop::api::AppHandle& app, desktop::api::RunEvent& event);

}  // namespace talvorin::app::shell
