// The application's run events: a quit held back while a recording is open, the workspace
// brought forward on reopen, and the ordered shutdown when the event loop ends.
#pragma once

#include <functional>

#include "desktop/app_handle.hpp"
#include "desktop/page_load.hpp"

namespace talvorin::shell {

// What must be stopped at exit, registered by the setup hook: the on-device engine first, then
// the recording side. Each step blocks until it has finished.
struct ShutdownSteps {
  std::function<void()> engine;
  std::function<void()> recording;
};

void on_run_event(desktop::AppHandle& app, desktop::RunEvent& event);

}  // namespace talvorin::shell
