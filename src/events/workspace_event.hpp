// The payload of the four pumped page events: an object tagged by `type`, followed by the
// one member of its kind. Members are the already serialised records of their owners.
#pragma once

#include <string_view>

#include <nlohmann/json.hpp>

namespace talvorin::events {

enum class WorkspaceEventKind { RecordingChanged, JobsChanged, ModelStatusChanged, SettingsChanged };

struct WorkspaceEvent {
  WorkspaceEventKind kind;
  nlohmann::ordered_json value;  // the snapshot, job list, model status or settings

  // {"type": ..., <member>: value}
  nlohmann::ordered_json to_json() const;
};

// "recording-changed", "jobs-changed", "model-status-changed", "settings-changed"
std::string_view event_name(WorkspaceEventKind kind);
// "recording_changed", ... as the `type` tag.
std::string_view type_tag(WorkspaceEventKind kind);

}  // namespace talvorin::events
