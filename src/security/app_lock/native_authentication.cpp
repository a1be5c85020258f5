#include "security/app_lock/native_authentication.hpp"

#include <cstdlib>
#include <memory>

#include "bridge/local-authentication/local_authentication.h"
#include "bridge/local-authentication/test_seams.hpp"

namespace talvorin::security::app_lock {
namespace {

// The bridge's texts are for diagnostics; the service words its own sentences.
struct BridgeText {
  char* text = nullptr;
  ~BridgeText() { std::free(text); }
};

struct ContextRelease {
  void operator()(LAContextHandle* context) const { la_context_release(context); }
};
using Context = std::unique_ptr<LAContextHandle, ContextRelease>;

std::expected<Context, AuthenticationFailure> new_context(const std::string& pam_config_dir) {
  LAContextHandle* raw = nullptr;
  BridgeText error;
  if (const int status = la_context_new(&raw, &error.text); status != 0) return std::unexpected(map_failure(status));
  Context context(raw);
  if (!pam_config_dir.empty()) local_authentication::use_pam_config_dir(context.get(), pam_config_dir);
  return context;
}

std::expected<bool, AuthenticationFailure> can_evaluate(LAContextHandle* context, int policy) {
  std::uint8_t can = 0;
  std::int32_t code = 0;
  BridgeText description;
  BridgeText error;
  if (const int status = la_context_can_evaluate_policy(context, policy, &can, &code, &description.text, &error.text);
      status != 0) {
    return std::unexpected(map_failure(status));
  }
  return can != 0;
}

// An invalidation failure replaces even a success.
template <class T>
std::expected<T, AuthenticationFailure> invalidated(LAContextHandle* context,
                                                    std::expected<T, AuthenticationFailure> result) {
  BridgeText error;
  if (const int status = la_context_invalidate(context, &error.text); status != 0) {
    return std::unexpected(map_failure(status));
  }
  return result;
}

}  // namespace

AuthenticationFailure map_failure(int code) {
  switch (code) {
    case LA_STATUS_TIMED_OUT:
    case LA_ERROR_USER_CANCEL:
    case -3:  // fallback chosen
    case -4:  // cancelled by the system
    case -9:  // cancelled by the application
      return AuthenticationFailure::Cancelled;
    case LA_ERROR_AUTHENTICATION_FAILED:
      return AuthenticationFailure::Failed;
    default:
      return AuthenticationFailure::Unavailable;
  }
}

std::expected<AuthenticationCapabilities, AuthenticationFailure> NativeAuthentication::capabilities() {
  auto context = new_context(pam_config_dir_);
  if (!context) return std::unexpected(context.error());
  LAContextHandle* handle = context->get();
  std::expected<AuthenticationCapabilities, AuthenticationFailure> result =
      [&]() -> std::expected<AuthenticationCapabilities, AuthenticationFailure> {
    BridgeText error;
    if (const int status = la_context_set_touch_id_authentication_allowable_reuse_duration(handle, 0.0, &error.text);
        status != 0) {
      return std::unexpected(map_failure(status));
    }
    if (const int status = la_context_set_interaction_not_allowed(handle, 1, &error.text); status != 0) {
      return std::unexpected(map_failure(status));
    }
    AuthenticationCapabilities capabilities;
    std::int32_t kind = LA_BIOMETRY_NONE;
    BridgeText kind_error;
    capabilities.fingerprint = can_evaluate(handle, LA_POLICY_BIOMETRICS).value_or(false) &&
                               la_context_get_biometry_type(handle, &kind, &kind_error.text) == 0 &&
                               kind == LA_BIOMETRY_FINGERPRINT;
    capabilities.companion = can_evaluate(handle, LA_POLICY_COMPANION).value_or(false);
    return capabilities;
  }();
  return invalidated(handle, std::move(result));
}

std::expected<void, AuthenticationFailure> NativeAuthentication::authenticate(bool system) {
  auto context = new_context(pam_config_dir_);
  if (!context) return std::unexpected(context.error());
  LAContextHandle* handle = context->get();
  std::expected<void, AuthenticationFailure> result = [&]() -> std::expected<void, AuthenticationFailure> {
    BridgeText error;
    // A recent fingerprint match is never reused.
    if (const int status = la_context_set_touch_id_authentication_allowable_reuse_duration(handle, 0.0, &error.text);
        status != 0) {
      return std::unexpected(map_failure(status));
    }
    int policy = LA_POLICY_DEVICE_OWNER;
    if (!system) {
      policy = can_evaluate(handle, LA_POLICY_BIOMETRICS_OR_COMPANION).value_or(false)
                   ? LA_POLICY_BIOMETRICS_OR_COMPANION
                   : LA_POLICY_BIOMETRICS;
    }
    auto can = can_evaluate(handle, policy);
    if (!can) return std::unexpected(can.error());
    if (!*can) return std::unexpected(AuthenticationFailure::Unavailable);
    const std::string reason(system ? kOwnerReason : kFingerprintReason);
    std::uint8_t success = 0;
    BridgeText evaluate_error;
    if (const int status = la_context_evaluate_policy(handle, policy, reason.c_str(), &success, &evaluate_error.text);
        status != 0) {
      return std::unexpected(map_failure(status));
    }
    if (success == 0) return std::unexpected(AuthenticationFailure::Failed);
    return {};
  }();
  return invalidated(handle, std::move(result));
}

}  // namespace talvorin::security::app_lock
