/*
 * Filters each event, runs the hooks that depend on it, then sends it to the main window if there
 * is one.
 */
#include "workflow/events/main_window_sink.hpp"

namespace talvorin::workflow::events {
namespace {

// An empty hook counts as false, so settings are dropped without `settings_deliverable`.
bool call(const std::function<bool()>& hook) { return hook && hook(); }

}  // namespace

MainWindowSink::MainWindowSink(std::shared_ptr<desktop::api::AppHandle> app, MainWindowHooks hooks)
    : app_(std::move(app)), hooks_(std::move(hooks)) {}

bool MainWindowSink::main_window_exists() const { return !hooks_.main_window_exists || hooks_.main_window_exists(); }

void MainWindowSink::emit(std::string_view name, WorkspaceEvent event) {
  if (event.type() == WorkspaceEventType::SettingsChanged && !call(hooks_.settings_deliverable)) return;

  // The hooks run before the window check, so they also happen while no window exists.
  if (hooks_.wake_account_workspace) hooks_.wake_account_workspace();
  if (event.type() == WorkspaceEventType::RecordingChanged) {
    const nlohmann::ordered_json& snapshot = event.member();
    if (hooks_.recording_state) hooks_.recording_state(snapshot);
    const bool idle = snapshot.is_object() && snapshot.value("phase", "") == "Idle";
    // Taking the focus flag clears it, so it is tested after `idle`: a snapshot in another phase
    // leaves it for the later idle one.
    if (idle && call(hooks_.take_recording_focus) && main_window_exists() && hooks_.reconcile_window_chrome) {
      hooks_.reconcile_window_chrome();
    }
  }

  // Without the hook, the application itself drops events for a missing window.
  if (!main_window_exists()) return;
  app_->emit_to(kMainWindow, name, event.to_json());
}

}  // namespace talvorin::workflow::events
