// What the services and commands need of the running desktop application, independent of
// the toolkit: events to the page, work posted to the main thread, and managed state.
// All methods may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "desktop/managed_state.hpp"

namespace talvorin::desktop {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to the page of the window with this label (dropped when it does not exist).
  virtual void emit_to(std::string_view window_label, std::string_view event,
                       const nlohmann::ordered_json& payload) = 0;
  // Sends an event to every window's page.
  virtual void emit_all(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Runs `task` on the main (toolkit) thread.
  virtual void post_to_main(std::function<void()> task) = 0;
  // Ends the event loop with this exit status.
  virtual void exit(int status) = 0;

  virtual ManagedState& state() = 0;
};

}  // namespace talvorin::desktop
