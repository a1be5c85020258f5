// The app lock's share of the shell: the activity gate in front of every page command and the
// main window's focus, both counted toward the idle lock. Each reads the lock's holder from
// managed state and does nothing without one. Main thread.
#pragma once

#include "desktop/api/app_handle.hpp"
#include "app/shell/command_gate.hpp"

namespace talvorin::app::shell {

class AppLockGate final : public CommandGate {
 public:
  explicit AppLockGate(desktop::api::AppHandle& app) : app_(app) {}
  std::optional<WorkspaceError> on_command(const desktop::api::Invocation& invocation) override;

 private:
  desktop::api::AppHandle& app_;
};

// Registers the gate and the focus hook in managed state.
void install_app_lock_activity(desktop::api::AppHandle& app);

}  // namespace talvorin::app::shell
