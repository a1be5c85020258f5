/*
 * Feeds page commands and focus events of the main window into the app lock's activity record.
 * install_app_lock_activity puts a gate and a focus callback in managed state; handle_invocation
 * asks the gate before it routes a command, and the shell's window event handler calls the
 * callback. Both paths end in the same record() call but treat its failure differently: a command
 * is refused with the error, while a focus event is only logged.
 */
#include "app/shell/app_lock_gate.hpp"

#include "security/app_lock/app_lock_services.hpp"
#include "app/commands/account/app_lock_commands.hpp"
#include "app/shell/hooks.hpp"
#include "platform/log/log.hpp"

namespace talvorin::app::shell {
namespace {

using security::app_lock::activity::Activity;
using security::app_lock::activity::ActivityKind;

// A label without a window gives a default state rather than an error, so record() is still called
// and decides the outcome.
security::app_lock::activity::WindowActivityState state_of(desktop::api::AppHandle& app, std::string_view label) {
  auto window = app.window(label);
  return window ? commands::account::window_activity_state(*window)
                : security::app_lock::activity::WindowActivityState{};
}

}  // namespace

std::optional<WorkspaceError> AppLockGate::on_command(const desktop::api::Invocation& invocation) {
  auto holder = app_.state().try_get<security::app_lock::AppLockServices>();
  // Returning nullopt lets the command run. A command from a window labelled "settings", say,
  // passes here without being recorded.
  if (!holder || invocation.window_label != "main") return std::nullopt;
  auto recorded =
      security::app_lock::activity::record(*holder, invocation.window_label, state_of(app_, invocation.window_label),
                                           Activity{ActivityKind::Command, invocation.command, true});
  // The error goes back to handle_invocation, which rejects the invocation with it, so the command
  // never reaches the router.
  if (!recorded) return security::app_lock::to_workspace_error(recorded.error());
  return std::nullopt;
}

void install_app_lock_activity(desktop::api::AppHandle& app) {
  // The type is named explicitly because handle_invocation looks the gate up as CommandGate, not
  // as AppLockGate. The gate keeps a reference to app, so app must outlive it.
  app.state().manage<CommandGate>(std::make_shared<AppLockGate>(app));
  app.state().manage(std::make_shared<WindowActivity>(WindowActivity{
      [](desktop::api::AppHandle& handle, desktop::api::Window& window, desktop::api::WindowEvent& event) {
        if (event.kind != desktop::api::WindowEventKind::Focused || window.label() != "main") return;
        auto holder = handle.state().try_get<security::app_lock::AppLockServices>();
        if (!holder) return;
        auto recorded = security::app_lock::activity::record(*holder, window.label(),
                                                             commands::account::window_activity_state(window),
                                                             Activity{ActivityKind::Focus, {}, true});
        // A focus event has no caller waiting for an answer, so a failed record can only be
        // logged.
        if (!recorded) platform::log::warning("talvorin-security: native focus activity unavailable");
      }}));
}

}  // namespace talvorin::app::shell
