// The setup hook: builds the object graph of the desktop application once, on the main
// thread, before any command can run. In a fixed order it creates the private application-
// data folder, takes the single-instance lease, creates the closed vault, the event
// publisher, the job manager, the model coordinator, the microphone admission, the recording
// service and the session consent service, the account manager and the account workspace
// (signed out, the vault locked), registers what commands and the shell need in
// managed state (with the steps the shell runs at exit), starts the event pump, builds the
// status item and arms the fallback reveal. It starts no worker process and does not touch
// the microphone. Services not in the tree yet join here, in their place in that order, as
// they are built.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "desktop/api/app_handle.hpp"
#include "workflow/events/main_window_sink.hpp"
#include "workflow/events/workspace_events.hpp"
#include "core/ipc/workspace_error.hpp"
#include "platform/keychain/keychain.hpp"

namespace talvorin::app::setup {

inline constexpr std::chrono::seconds kFallbackReveal{20};

// What the shell hands the hook: the application's identity, the system keyring and the
// shell's own pieces (status item, start-up reveal, window side effects of the events).
struct SetupOptions {
  std::string bundle_identifier;
  std::string app_version;
  std::shared_ptr<platform::keychain::Keychain> keychain;
  // Side effects of the event sink; `settings_deliverable` defaults to dropping settings
  // until an account workspace exists.
  workflow::events::MainWindowHooks window_hooks;
  // Builds the status menu and item; an error stops start-up.
  std::function<Status()> setup_tray;
  // Reveals the main window after the delay if start-up has not done so.
  std::function<void(std::chrono::seconds)> reveal_after;
  // Finds the speech worker program when a service first needs it; beside the application's
  // own executable when empty.
  std::function<Result<std::filesystem::path>()> locate_worker;
};

// Objects the hook keeps out of managed state but later wiring needs.
struct SetupOutcome {
  std::shared_ptr<workflow::events::WorkspaceEvents> events;
};

// On failure, the displayable text of the failing step; the shell stops the process with
// "Failed to setup app: " and that text.
Result<SetupOutcome> setup_app(std::shared_ptr<desktop::api::AppHandle> app, SetupOptions options);

// The line the shell writes before it stops the process for a failed setup: "Failed to setup
// app: " and the failing step's sentence, when it is one of the program's fixed sentences.
void log_setup_failure(const WorkspaceError& error);

}  // namespace talvorin::app::setup
