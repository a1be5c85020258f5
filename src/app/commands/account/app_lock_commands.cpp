/*
 * Passes the page's lock and unlock requests to the running AppLockService and turns its failures
 * into WorkspaceError. Except for the activity report, handlers go through service_for, which
 * looks up the installed service on each call, so none is kept between calls. The activity report
 * goes straight to the holder with the state read by window_activity_state.
 */
#include "app/commands/account/app_lock_commands.hpp"

#include "app/commands/workspace_command.hpp"
#include "domain/app_lock/app_lock_inputs.hpp"
#include "security/account_workspace/account_workspace.hpp"

namespace talvorin::app::commands::account {
namespace {

using domain::app_lock::SetAppLockRequest;
using domain::app_lock::UnlockSecretInput;
using security::app_lock::AppLockService;
using security::app_lock::AppLockServices;
using security::app_lock::LockServiceError;

constexpr std::string_view kMainWindowOnly = "Workspace commands are only available from the main window.";

// Kept apart from service_for because report_activity needs the window check without needing an
// installed service.
Status main_window(const CommandContext& context) {
  if (context.window_label != "main") {
    return std::unexpected(WorkspaceError(WorkspaceErrorCode::UnauthorizedWindow, std::string(kMainWindowOnly)));
  }
  return {};
}

WorkspaceError converted(const LockServiceError& error) { return security::app_lock::to_workspace_error(error); }

// The running service of the bound owner; none installed reads as the lock being unavailable.
Result<std::shared_ptr<AppLockService>> service_for(const CommandContext& context) {
  TRY_VOID(main_window(context));
  auto holder = context.state<AppLockServices>();
  // A missing holder and a holder with nothing installed both end as null and give the same
  // Unavailable refusal.
  auto service = holder ? holder->installed() : nullptr;
  if (!service) return std::unexpected(converted(LockServiceError{LockServiceError::Kind::Unavailable}));
  return service;
}

// Ends the handlers that return no data: success becomes an empty Status, and a failure goes
// through the same conversion as the one in service_for.
Status done(security::app_lock::LockResult result) {
  if (!result) return std::unexpected(converted(result.error()));
  return {};
}

Result<nlohmann::ordered_json> app_lock_status(const CommandContext& context) {
  auto service = TRY(service_for(context));
  auto status = service->status();
  if (!status) return std::unexpected(converted(status.error()));
  // A workspace security transition makes the lock busy as well.
  if (auto workspace = context.state<security::account_workspace::AccountWorkspace>();
      workspace && workspace->transition_busy()) {
    // Only raised here, never cleared. If the service says false during a transition the page sees
    // true; without a transition the service's own value stands.
    status->busy = true;
  }
  return status->to_json();
}

Status set_app_lock(const CommandContext& context, SetAppLockRequest input) {
  auto service = TRY(service_for(context));
  return done(service->set_app_lock(std::move(input)));
}

Status unlock_with_secret(const CommandContext& context, UnlockSecretInput input) {
  auto service = TRY(service_for(context));
  // The secret is handed over with a move, so input.secret must not be read after this call.
  return done(service->unlock_with_secret(std::move(input.secret)));
}

Status unlock_with_biometrics(const CommandContext& context) {
  auto service = TRY(service_for(context));
  return done(service->unlock_with_biometrics());
}

Status unlock_with_system_authentication(const CommandContext& context) {
  auto service = TRY(service_for(context));
  return done(service->unlock_with_system_authentication());
}

Status lock_now(const CommandContext& context) {
  auto service = TRY(service_for(context));
  return done(service->lock_now());
}

// Synchronous, on the main thread: it reads the window's state and returns at once.
Status report_activity(const CommandContext& context) {
  TRY_VOID(main_window(context));
  auto holder = context.state<AppLockServices>();
  // With no holder registered the heartbeat succeeds and does nothing, unlike the other commands,
  // which answer Unavailable.
  if (!holder) return {};
  auto window = context.app->window(context.window_label);
  // A window that can't be found is reported with the default state, the same value
  // window_activity_state gives when a query fails.
  const auto state = window ? window_activity_state(*window) : security::app_lock::activity::WindowActivityState{};
  return done(security::app_lock::activity::record(*holder, context.window_label, state,
                                                   {security::app_lock::activity::ActivityKind::PageReport, {}, true}));
}

}  // namespace

security::app_lock::activity::WindowActivityState window_activity_state(const desktop::api::Window& window) {
  auto visible = window.is_visible();
  auto focused = window.is_focused();
  auto minimised = window.is_minimised();
  // One failed query discards all three readings, so a partly known window is never passed on.
  if (!visible || !focused || !minimised) return {};
  // The leading true marks the readings as known. A visible, unfocused window that is not
  // minimised gives {true, true, false, false}, while a failed focus query gives the default
  // state.
  return {true, *visible, *focused, *minimised};
}

// Registration stops at the first name the table refuses and returns that refusal, so the names
// after it are not added.
Status register_app_lock_commands(CommandTable& table) {
  TRY_VOID(table.add("app_lock_status", app_lock_status));
  TRY_VOID(table.add("set_app_lock", set_app_lock));
  TRY_VOID(table.add("unlock_with_secret", unlock_with_secret));
  TRY_VOID(table.add("unlock_with_biometrics", unlock_with_biometrics));
  TRY_VOID(table.add("unlock_with_system_authentication", unlock_with_system_authentication));
  TRY_VOID(table.add("lock_now", lock_now));
  return table.add("report_activity", report_activity);
}

}  // namespace talvorin::app::commands::account
