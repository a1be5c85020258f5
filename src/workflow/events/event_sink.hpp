// Where the pump delivers events, and what it reads at flush time. A sink never fails
// towards the pump: what it cannot deliver it drops. Sources may be called from any thread.
#pragma once

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "workflow/events/event_names.hpp"

namespace talvorin::workflow::events {

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void emit(std::string_view name, WorkspaceEvent event) = 0;
};

// Each returns the current serialised state: the recording snapshot, the job list (newest
// first) and the model status.
struct EventSources {
  std::function<nlohmann::ordered_json()> recording;
  std::function<nlohmann::ordered_json()> jobs;
  std::function<nlohmann::ordered_json()> model_status;
};

}  // namespace talvorin::workflow::events
