/*
 * Turns an event kind and its already serialised value into the tagged JSON object for the page,
 * taking the event name, the tag and the member key from one table.
 */
#include "events/workspace_event.hpp"

#include <array>
#include <tuple>

namespace talvorin::events {
namespace {

struct KindWords {
  WorkspaceEventKind kind;
  std::string_view name;
  std::string_view tag;
  std::string_view member;
};

// Rows must stand in the order of the enum, because words() uses the enumerator's number as the
// index: JobsChanged is 1 and reads the second row. The `kind` column is not compared.
constexpr std::array kKindWords{
    KindWords{WorkspaceEventKind::RecordingChanged, "recording-changed", "recording_changed", "recording"},
    KindWords{WorkspaceEventKind::JobsChanged, "jobs-changed", "jobs_changed", "jobs"},
    KindWords{WorkspaceEventKind::ModelStatusChanged, "model-status-changed", "model_status_changed", "status"},
    KindWords{WorkspaceEventKind::SettingsChanged, "settings-changed", "settings_changed", "settings"},
};

const KindWords& words(WorkspaceEventKind kind) { return kKindWords[static_cast<std::size_t>(kind)]; }

}  // namespace

std::string_view event_name(WorkspaceEventKind kind) { return words(kind).name; }
std::string_view type_tag(WorkspaceEventKind kind) { return words(kind).tag; }

nlohmann::ordered_json WorkspaceEvent::to_json() const {
  nlohmann::ordered_json out;
  out["type"] = type_tag(kind);
  out[std::string(words(kind).member)] = value;
  return out;
}

}  // namespace talvorin::events
