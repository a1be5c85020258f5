// The shell's own page commands: start-up, licences dialog, recording focus and shortcuts.
// Answers through the invocation's resolver; callable from any thread.
#pragma once

#include <functional>

#include "desktop/app_handle.hpp"
#include "desktop/invocation.hpp"

namespace talvorin::shell {

// True when the command is one of the shell's (answered now or later); false otherwise.
bool route_shell_command(desktop::AppHandle& app, desktop::Invocation& invocation);

// The rest of the page's commands, when their router is in managed state.
struct CommandRoute {
  std::function<bool(desktop::AppHandle&, desktop::Invocation)> route;
};

// The application's invoke handler: the command gate, then the shell's commands, then the route.
bool handle_invocation(desktop::AppHandle& app, desktop::Invocation invocation);

}  // namespace talvorin::shell
