// The check every page command passes before it runs (the app lock's activity gate). The app
// lock registers its gate in managed state; without one every command passes. Any thread.
#pragma once

#include <optional>

#include "desktop_api/invocation.hpp"
#include "ipc/workspace_error.hpp"

namespace talvorin::shell {

class CommandGate {
 public:
  virtual ~CommandGate() = default;
  // An error refuses the command before it runs.
  virtual std::optional<WorkspaceError> on_command(const desktop::Invocation& invocation) = 0;
};

}  // namespace talvorin::shell
