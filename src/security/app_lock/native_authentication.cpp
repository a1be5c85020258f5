/*
 * Answers both authentication questions by driving one short-lived context per call. Each method
 * creates the context, then configures and queries it inside a lambda, so every early return there
 * ends in one result. That result passes through `invalidated`, which means a failed step cannot
 * skip the invalidation. Bridge errors are reduced to the service's three failure kinds by
 * `map_failure`.
 */
#include "security/app_lock/native_authentication.hpp"

#include <cstdlib>
#include <memory>

#include "bridge/local-authentication/local_authentication.h"
#include "bridge/local-authentication/test_seams.hpp"
#include "security/local_authentication/local_authentication.hpp"

namespace talvorin::security::app_lock {
namespace {

using local_authentication::LAContext;
using local_authentication::LAError;
using local_authentication::LAPolicy;

// The bridge's texts are for diagnostics; the service words its own sentences.
AuthenticationFailure failure(const LAError& error) { return map_failure(error.code); }

std::expected<LAContext, AuthenticationFailure> new_context(const std::string& pam_config_dir) {
  auto context = LAContext::create();
  if (!context) return std::unexpected(failure(context.error()));
  // Set before the context is handed out, so every later policy check and prompt on it uses the
  // same configuration folder.
  if (!pam_config_dir.empty()) ::local_authentication::use_pam_config_dir(context->handle(), pam_config_dir);
  return std::move(*context);
}

// A platform refusal of the preflight reads as "cannot", not as a failure of the call.
std::expected<bool, AuthenticationFailure> can_evaluate(const LAContext& context, LAPolicy policy) {
  auto can = context.can_evaluate_policy(policy);
  if (!can) {
    if (can.error().code > LA_STATUS_INVALID_ARGUMENT) return false;
    return std::unexpected(failure(can.error()));
  }
  return *can;
}

// An invalidation failure replaces even a success.
template <class T>
std::expected<T, AuthenticationFailure> invalidated(const LAContext& context,
                                                    std::expected<T, AuthenticationFailure> result) {
  if (auto done = context.invalidate(); !done) return std::unexpected(failure(done.error()));
  return result;
}

}  // namespace

AuthenticationFailure map_failure(int code) {
  // A timeout counts as Cancelled, so a prompt nobody answered is not taken for a rejected user.
  // Only the explicit authentication failure becomes Failed, and a code not listed here falls to
  // Unavailable.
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
  const LAContext& ctx = *context;
  std::expected<AuthenticationCapabilities, AuthenticationFailure> result =
      [&]() -> std::expected<AuthenticationCapabilities, AuthenticationFailure> {
    if (auto done = ctx.set_touch_id_authentication_allowable_reuse_duration(0.0); !done)
      return std::unexpected(failure(done.error()));
    // Asking what is possible must not put a prompt in front of the user, so interaction is
    // switched off before the policies are queried.
    if (auto done = ctx.set_interaction_not_allowed(true); !done) return std::unexpected(failure(done.error()));
    AuthenticationCapabilities capabilities;
    const auto kind = ctx.biometry_type();
    // Both conditions are needed: the biometric policy can be evaluated, and the reader is a
    // fingerprint one. An error in either query reads as "no fingerprint" and does not fail the
    // whole call, unlike an error in the two settings above.
    capabilities.fingerprint = can_evaluate(ctx, LAPolicy::DeviceOwnerAuthenticationWithBiometrics).value_or(false) &&
                               kind && kind->kind == local_authentication::LABiometryKind::TouchID;
    capabilities.companion = can_evaluate(ctx, LAPolicy::DeviceOwnerAuthenticationWithCompanion).value_or(false);
    return capabilities;
  }();
  return invalidated(ctx, std::move(result));
}

std::expected<void, AuthenticationFailure> NativeAuthentication::authenticate(bool system) {
  auto context = new_context(pam_config_dir_);
  if (!context) return std::unexpected(context.error());
  const LAContext& ctx = *context;
  std::expected<void, AuthenticationFailure> result = [&]() -> std::expected<void, AuthenticationFailure> {
    // A recent fingerprint match is never reused.
    if (auto done = ctx.set_touch_id_authentication_allowable_reuse_duration(0.0); !done)
      return std::unexpected(failure(done.error()));
    LAPolicy policy = LAPolicy::DeviceOwnerAuthentication;
    if (!system) {
      // The wider policy is preferred. If its preflight refuses or fails, the prompt falls back to
      // biometrics alone, so a missing companion does not rule out the fingerprint.
      policy = can_evaluate(ctx, LAPolicy::DeviceOwnerAuthenticationWithBiometricsOrCompanion).value_or(false)
                   ? LAPolicy::DeviceOwnerAuthenticationWithBiometricsOrCompanion
                   : LAPolicy::DeviceOwnerAuthenticationWithBiometrics;
    }
    // The chosen policy is checked before prompting. With `system` false and both biometric
    // policies refused, the call ends here as Unavailable and no prompt is shown.
    auto can = can_evaluate(ctx, policy);
    if (!can) return std::unexpected(can.error());
    if (!*can) return std::unexpected(AuthenticationFailure::Unavailable);
    auto success = ctx.evaluate_policy(policy, system ? kOwnerReason : kFingerprintReason);
    if (!success) return std::unexpected(failure(success.error()));
    // An evaluation can end without an error and still say no; that is a rejection, whereas an
    // error goes through the mapping and may become Cancelled or Unavailable.
    if (!*success) return std::unexpected(AuthenticationFailure::Failed);
    return {};
  }();
  return invalidated(ctx, std::move(result));
}

}  // namespace talvorin::security::app_lock
