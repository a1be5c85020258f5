// What the services and commands need of the running desktop application, independent of
// the toolkit: events to the page, work posted to the main thread, windows by label, timers
// and managed state. Methods may be called from any thread unless they say otherwise.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "desktop/managed_state.hpp"
#include "desktop/menu.hpp"
#include "desktop/status_item.hpp"
#include "desktop/window.hpp"

namespace talvorin::desktop {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to the page of the window with this label; false when there is no such window.
  virtual bool emit_to(std::string_view window_label, std::string_view event,
                       const nlohmann::ordered_json& payload) = 0;
  // Sends an event to every window's page.
  virtual void emit_all(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Queues `task` to run on the main (toolkit) thread after the current turn; false when the
  // loop no longer takes work.
  virtual bool post_to_main(std::function<void()> task) = 0;
  // Queues `task` behind everything the toolkit has pending (redraws, window-state changes).
  virtual bool post_to_main_idle(std::function<void()> task) { return post_to_main(std::move(task)); }
  // Ends the event loop with this exit status, without asking anyone.
  virtual void exit(int status) = 0;
  // Asks to quit: the run-event handler may hold the exit back.
  virtual void request_exit(int status) = 0;

  // Main thread only: the window with this label, or null.
  virtual std::shared_ptr<Window> window(std::string_view label) = 0;
  // Main thread only: the application menu, or null when the platform shows none.
  virtual std::shared_ptr<Menu> app_menu() = 0;
  // Main thread only: a menu built from `entries`, for a status item or a popup.
  virtual std::expected<std::shared_ptr<Menu>, std::string> build_menu(const std::vector<MenuEntry>& entries) = 0;
  // Main thread only: creates the status item; it lives until the process ends.
  virtual std::expected<std::shared_ptr<StatusItem>, std::string> create_status_item(const StatusItemSpec& spec) = 0;
  // Main thread only: the status item with this identifier, or null.
  virtual std::shared_ptr<StatusItem> status_item(std::string_view id) = 0;

  // Runs `task` on a plain thread of its own after `delay`.
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> task) {
    std::thread([delay, task = std::move(task)] {
      std::this_thread::sleep_for(delay);
      task();
    }).detach();
  }
  virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }

  virtual ManagedState& state() = 0;
};

}  // namespace talvorin::desktop
