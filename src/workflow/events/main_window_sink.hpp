// The sink of the event pump: sends each event to the window "main" through the
// application and drives the side effects that follow the events (the account workspace's
// wake-up, the status item's recording state, the window chrome after a recording ends).
// The side effects belong to higher layers and come in as hooks; any hook may be empty.
// Called only from the pump task.
#pragma once

#include <functional>
#include <memory>

#include "desktop/api/app_handle.hpp"
#include "workflow/events/event_sink.hpp"

namespace talvorin::workflow::events {

inline constexpr std::string_view kMainWindow = "main";

struct MainWindowHooks {
  // True when an account workspace exists and the vault it holds is ready; settings are
  // dropped otherwise.
  std::function<bool()> settings_deliverable;
  // Notifies the account workspace's change signal, when there is an account workspace.
  std::function<void()> wake_account_workspace;
  // Updates the status item from a recording snapshot.
  std::function<void(const nlohmann::ordered_json& snapshot)> recording_state;
  // Atomically reads and clears the start-up state's recording-focus flag.
  std::function<bool()> take_recording_focus;
  // True when the window "main" exists (when empty, the application's own check applies).
  std::function<bool()> main_window_exists;
  // Starts re-applying the main window's chrome as a separate task.
  std::function<void()> reconcile_window_chrome;
};

class MainWindowSink : public EventSink {
 public:
  MainWindowSink(std::shared_ptr<desktop::api::AppHandle> app, MainWindowHooks hooks);
  void emit(std::string_view name, WorkspaceEvent event) override;

 private:
  bool main_window_exists() const;

  std::shared_ptr<desktop::api::AppHandle> app_;
  MainWindowHooks hooks_;
};

}  // namespace talvorin::workflow::events
