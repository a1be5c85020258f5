// desktop_api/: the toolkit-free interfaces of the desktop layer (this handle, the builder,
// windows, menus, the status item, page loads, invocations, URI schemes, managed state).
// Commands, events and services depend on this folder only; src/desktop/gtk implements it with GTK.
//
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

#include "desktop/api/managed_state.hpp"
#include "desktop/api/menu.hpp"
#include "desktop/api/status_item.hpp"
#include "desktop/api/window.hpp"

namespace talvorin::desktop::api {

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Sends an event to the page of the window with this label (dropped when it does not exist).
  virtual void emit_to(std::string_view window_label, std::string_view event,
                       const nlohmann::ordered_json& payload) = 0;
  // The same, telling whether the event could be sent (false: no such window).
  virtual bool try_emit_to(std::string_view window_label, std::string_view event,
                           const nlohmann::ordered_json& payload) {
    emit_to(window_label, event, payload);
    return true;
  }
  // Whether a window with this label exists now.
  virtual bool has_window(std::string_view /*label*/) const { return true; }
  // Sends an event to every window's page.
  virtual void emit_all(std::string_view event, const nlohmann::ordered_json& payload) = 0;
  // Runs `task` on the main (toolkit) thread, queued behind the current turn of the loop.
  virtual void post_to_main(std::function<void()> task) = 0;
  // The same, telling whether the loop still takes work.
  virtual bool try_post_to_main(std::function<void()> task) {
    post_to_main(std::move(task));
    return true;
  }
  // Queues `task` behind everything the toolkit has pending (redraws, window-state changes).
  virtual bool try_post_to_main_idle(std::function<void()> task) { return try_post_to_main(std::move(task)); }
  // Ends the event loop with this exit status, without asking anyone.
  virtual void exit(int status) = 0;
  // Asks to quit: the run-event handler may hold the exit back.
  virtual void request_exit(int status) { exit(status); }

  // Main thread only: the window with this label, or null.
  virtual std::shared_ptr<Window> window(std::string_view /*label*/) { return nullptr; }
  // Main thread only: the application menu, or null when the platform shows none.
  virtual std::shared_ptr<Menu> app_menu() { return nullptr; }
  // Main thread only: a menu built from `entries`, for a status item or a popup.
  virtual Result<std::shared_ptr<Menu>> build_menu(const std::vector<MenuEntry>& /*entries*/) {
    return std::unexpected(WorkspaceError::internal("this application has no menus"));
  }
  // Main thread only: creates the status item; it lives until the process ends. NotFound when the
  // desktop has no status area to show it in (many have none), any other error when it failed.
  virtual Result<std::shared_ptr<StatusItem>> create_status_item(const StatusItemSpec& /*spec*/) {
    return std::unexpected(WorkspaceError::internal("this application has no status area"));
  }
  // Main thread only: the status item with this identifier, or null.
  virtual std::shared_ptr<StatusItem> status_item(std::string_view /*id*/) { return nullptr; }

  // Runs `task` after `delay` on the main thread, and never once the loop has ended.
  virtual void run_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
  virtual std::chrono::steady_clock::time_point now() const { return std::chrono::steady_clock::now(); }

  virtual ManagedState& state() = 0;
};

}  // namespace talvorin::desktop::api
