// The page's names of the four pumped events.
#pragma once

#include <string_view>

#include "domain/workspace/workspace.hpp"

namespace talvorin::workflow::events {

using domain::workspace::WorkspaceEvent;
using domain::workspace::WorkspaceEventType;

// "recording-changed", "jobs-changed", "model-status-changed", "settings-changed"
constexpr std::string_view event_name(WorkspaceEventType type) {
  // Without a `default`, the compiler can warn when an enumerator is added and has no name here.
  switch (type) {
    case WorkspaceEventType::RecordingChanged:
      return "recording-changed";
    case WorkspaceEventType::JobsChanged:
      return "jobs-changed";
    case WorkspaceEventType::ModelStatusChanged:
      return "model-status-changed";
    case WorkspaceEventType::SettingsChanged:
      return "settings-changed";
  }
  // Reached only by a value outside the cases above; the name is then empty.
  return "";
}

}  // namespace talvorin::workflow::events
