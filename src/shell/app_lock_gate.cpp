/*
 * Tells the app lock about activity in the main window and refuses a command when that activity
 * cannot be recorded. Page commands come in through the gate, focus events through the window
 * hook, and both end in the same record call. The services are looked up on each event, so both
 * paths do nothing while managed state holds none.
 */
#include "shell/app_lock_gate.hpp"

#include <cstdio>

#include "app_lock/app_lock_services.hpp"
#include "commands/app_lock_commands.hpp"
#include "shell/hooks.hpp"

namespace talvorin::shell {
namespace {

using app_lock::activity::Activity;
using app_lock::activity::ActivityKind;

// A window that is already gone yields a default-constructed state instead of an error.
app_lock::activity::WindowActivityState state_of(desktop::AppHandle& app, std::string_view label) {
  auto window = app.window(label);
  return window ? commands::window_activity_state(*window) : app_lock::activity::WindowActivityState{};
}

}  // namespace

std::optional<WorkspaceError> AppLockGate::on_command(const desktop::Invocation& invocation) {
  auto holder = app_.state().try_get<app_lock::AppLockServices>();
  if (!holder || invocation.window_label != "main") return std::nullopt;
  auto recorded = app_lock::activity::record(*holder, invocation.window_label, state_of(app_, invocation.window_label),
                                             Activity{ActivityKind::Command, invocation.command, true});
  // The command runs only if its activity was recorded.
  if (!recorded) return app_lock::to_workspace_error(recorded.error());
  return std::nullopt;
}

void install_app_lock_activity(desktop::AppHandle& app) {
  // Stored under the base type, because handle_invocation looks the gate up as CommandGate.
  app.state().manage<CommandGate>(std::make_shared<AppLockGate>(app));
  app.state().manage(std::make_shared<WindowActivity>(
      WindowActivity{[](desktop::AppHandle& handle, desktop::Window& window, desktop::WindowEvent& event) {
        if (event.kind != desktop::WindowEventKind::Focused || window.label() != "main") return;
        auto holder = handle.state().try_get<app_lock::AppLockServices>();
        if (!holder) return;
        auto recorded = app_lock::activity::record(*holder, window.label(), commands::window_activity_state(window),
                                                   Activity{ActivityKind::Focus, {}, true});
        // A focus event has no reply to refuse, so a failure is only logged.
        if (!recorded) std::fputs("talvorin-security: native focus activity unavailable\n", stderr);
      }}));
}

}  // namespace talvorin::shell
