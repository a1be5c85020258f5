#include "app/commands/account/app_lock_commands.hpp"

#include "core/secret/secret_bytes.hpp"
#include "domain/json_input.hpp"
#include "security/account_workspace/account_workspace.hpp"

namespace talvorin::app::commands::account {
namespace {

using core::secret::SecretString;
using domain::Decoded;
using security::app_lock::AppLockService;
using security::app_lock::AppLockServices;
using security::app_lock::LockServiceError;

constexpr std::string_view kMainWindowOnly = "Workspace commands are only available from the main window.";

// The secret leaves the page's argument object as it is read: that copy is overwritten.
Decoded<std::optional<SecretString>> take_secret(const nlohmann::json* value, bool nullable) {
  if (value == nullptr || value->is_null()) {
    if (nullable) return std::optional<SecretString>();
    return std::unexpected(std::string("invalid type: null, expected a string"));
  }
  if (!value->is_string()) return std::unexpected(std::string("invalid type: expected a string"));
  auto& text = const_cast<nlohmann::json*>(value)->get_ref<std::string&>();
  auto secret = SecretString::copy_of(text);
  core::secret::wipe(text);
  return std::optional<SecretString>(std::move(secret));
}

}  // namespace

struct UnlockSecretInput {
  SecretString secret;
};

}  // namespace talvorin::app::commands::account

template <>
struct talvorin::app::commands::ArgDecoder<talvorin::app::commands::account::UnlockSecretInput> {
  static domain::Decoded<account::UnlockSecretInput> read(const nlohmann::json& value) {
    if (!value.is_object() && !value.is_array()) {
      return std::unexpected(std::string("invalid type: expected struct UnlockSecretInput"));
    }
    const auto reader = TRY(domain::FieldReader::open(value, {{"secret"}}));
    const nlohmann::json* given = TRY(reader.required("secret"));
    auto secret = TRY(account::take_secret(given, false));
    return account::UnlockSecretInput{std::move(*secret)};
  }
  static Result<account::UnlockSecretInput> decode(const nlohmann::json& value) {
    auto decoded = read(value);
    if (!decoded) return std::unexpected(WorkspaceError::validation(decoded.error()));
    return std::move(*decoded);
  }
};

template <>
struct talvorin::app::commands::ArgDecoder<talvorin::security::app_lock::SetAppLockRequest> {
  static domain::Decoded<security::app_lock::SetAppLockRequest> read(const nlohmann::json& value) {
    if (!value.is_object() && !value.is_array()) {
      return std::unexpected(std::string("invalid type: expected struct SetAppLockInput"));
    }
    const auto reader = TRY(domain::FieldReader::open(
        value, {{"method"}, {"newSecret", true}, {"currentSecret", true}, {"biometric"}, {"idleMinutes"}}));
    security::app_lock::SetAppLockRequest request;
    const std::string method = TRY(reader.string("method"));
    const auto parsed = domain::app_lock::parse_app_lock_method(method);
    if (!parsed) return std::unexpected(domain::unknown_variant(method));
    request.method = *parsed;
    request.biometric = TRY(reader.boolean("biometric"));
    request.idle_minutes = TRY(reader.uint64("idleMinutes"));
    if (request.idle_minutes > UINT32_MAX) {
      return std::unexpected(std::string("invalid value: integer out of range, expected u32"));
    }
    request.new_secret = TRY(account::take_secret(reader.find("newSecret"), true));
    request.current_secret = TRY(account::take_secret(reader.find("currentSecret"), true));
    return request;
  }
  static Result<security::app_lock::SetAppLockRequest> decode(const nlohmann::json& value) {
    auto decoded = read(value);
    if (!decoded) return std::unexpected(WorkspaceError::validation(decoded.error()));
    return std::move(*decoded);
  }
};

namespace talvorin::app::commands::account {
namespace {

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
  auto service = holder ? holder->installed() : nullptr;
  if (!service) return std::unexpected(converted(LockServiceError{LockServiceError::Kind::Unavailable}));
  return service;
}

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
    status->busy = true;
  }
  return status->to_json();
}

Status set_app_lock(const CommandContext& context, security::app_lock::SetAppLockRequest input) {
  auto service = TRY(service_for(context));
  return done(service->set_app_lock(std::move(input)));
}

Status unlock_with_secret(const CommandContext& context, UnlockSecretInput input) {
  auto service = TRY(service_for(context));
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
  if (!holder) return {};
  auto window = context.app->window(context.window_label);
  const auto state = window ? window_activity_state(*window) : security::app_lock::activity::WindowActivityState{};
  return done(security::app_lock::activity::record(*holder, context.window_label, state,
                                                   {security::app_lock::activity::ActivityKind::PageReport, {}, true}));
}

}  // namespace

security::app_lock::activity::WindowActivityState window_activity_state(const desktop::api::Window& window) {
  auto visible = window.is_visible();
  auto focused = window.is_focused();
  auto minimised = window.is_minimised();
  if (!visible || !focused || !minimised) return {};
  return {true, *visible, *focused, *minimised};
}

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
