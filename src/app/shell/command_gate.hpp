// The check every page command passes before it runs (the app lock's activity gate). The app
// lock registers its gate in managed state; without one every command passes. Any thread.
#pragma once

#include <optional>

#include "desktop/api/invocation.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::app::shell {

class CommandGate {
 public:
  virtual ~CommandGate() = default;
  // An error refuses the command before it runs.
  virtual std::optional<WorkspaceError> on_command(const desktop::api::Invocation& invocation) = 0;
};

}  // namespace talvorin::app::shell
