/*
 * Puts a typed C++ face on the bridge's C calls. Each context method passes the owned handle and
 * out-parameters to one bridge function, then turns the returned status and text into a value or
 * an LAError. Any text the bridge hands back belongs to this code, so each path frees it once,
 * either directly or through take_owned_c_string. Arguments the bridge must not see are refused
 * first, with an error of the same shape as the bridge's own.
 */
#include "security/local_authentication/local_authentication.hpp"

#include <cmath>
#include <cstdlib>
#include <utility>

#include "bridge/local-authentication/local_authentication.h"
#include "domain/unicode_case.hpp"
#include "domain/unicode_text.hpp"

namespace talvorin::security::local_authentication {
namespace {

// The bridge's text as UTF-8 (invalid bytes replaced), its allocation freed on every path.
std::string take_owned_c_string(char* text) {
  // NULL means no text and gives an empty string. Otherwise decode_at moves i forward, which is
  // why the loop has no step of its own, and the text is freed only after the copy is complete
  // because raw points into it.
  if (text == nullptr) return {};
  const std::string_view raw(text);
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size();) domain::append_utf8(out, domain::decode_at(raw, i));
  std::free(text);
  return out;
}

// Takes both the bridge's LA_STATUS values and the platform's own error numbers. Zero would fall
// through to Other, so callers rule out success first. An unlisted code also becomes Other, but
// LAError::code still holds its number.
LAErrorKind kind_of(std::int32_t code) {
  switch (code) {
    case LA_STATUS_INVALID_ARGUMENT:
      return LAErrorKind::InvalidArgument;
    case LA_STATUS_TIMED_OUT:
      return LAErrorKind::TimedOut;
    case LA_STATUS_BRIDGE_FAILED:
      return LAErrorKind::BridgeFailed;
    case -1:
      return LAErrorKind::AuthenticationFailed;
    case -2:
      return LAErrorKind::UserCancel;
    case -3:
      return LAErrorKind::UserFallback;
    case -4:
      return LAErrorKind::SystemCancel;
    case -5:
      return LAErrorKind::PasscodeNotSet;
    case -6:
      return LAErrorKind::BiometryNotAvailable;
    case -7:
      return LAErrorKind::BiometryNotEnrolled;
    case -8:
      return LAErrorKind::BiometryLockout;
    case -9:
      return LAErrorKind::AppCancel;
    case -10:
      return LAErrorKind::InvalidContext;
    case -1004:
      return LAErrorKind::NotInteractive;
    case -11:
      return LAErrorKind::CompanionNotAvailable;
    case -12:
      return LAErrorKind::BiometryNotPaired;
    case -13:
      return LAErrorKind::BiometryDisconnected;
    case -14:
      return LAErrorKind::InvalidDimensions;
    default:
      return LAErrorKind::Other;
  }
}

// Carries the bridge's own invalid-argument status, so a refusal made here looks the same to
// callers as one made by the bridge.
LAError invalid(std::string message) {
  return {LAErrorKind::InvalidArgument, std::move(message), LA_STATUS_INVALID_ARGUMENT};
}

// A call that only reports success or failure.
std::expected<void, LAError> done(std::int32_t status, char* text) {
  // from_status takes over the text and frees it, so this path must not free it again.
  if (status != 0) return std::unexpected(from_status(status, text));
  std::free(text);  // a bridge that wrote a text on success still leaves it ours
  return {};
}

}  // namespace

// The Watch and Companion names are pairs for one bridge number: both single forms give 3 and both
// biometrics forms give 4.
std::int32_t bridge_value(LAPolicy policy) {
  switch (policy) {
    case LAPolicy::DeviceOwnerAuthenticationWithBiometrics:
      return 1;
    case LAPolicy::DeviceOwnerAuthentication:
      return 2;
    case LAPolicy::DeviceOwnerAuthenticationWithWatch:
    case LAPolicy::DeviceOwnerAuthenticationWithCompanion:
      return 3;
    case LAPolicy::DeviceOwnerAuthenticationWithBiometricsOrWatch:
    case LAPolicy::DeviceOwnerAuthenticationWithBiometricsOrCompanion:
      return 4;
  }
  // Reached only by a value that is none of the enumerators.
  return 0;
}

// The known values skip 3, so 3 comes back as Unknown with raw 3.
LABiometryType biometry_from_bridge(std::int32_t value) {
  switch (value) {
    case 0:
      return {LABiometryKind::None, 0};
    case 1:
      return {LABiometryKind::TouchID, 1};
    case 2:
      return {LABiometryKind::FaceID, 2};
    case 4:
      return {LABiometryKind::OpticID, 4};
    default:
      return {LABiometryKind::Unknown, value};
  }
}

LAError from_status(std::int32_t status, char* text) { return {kind_of(status), take_owned_c_string(text), status}; }

// The description is taken before the code is looked at, so it is freed on both paths. For
// example, a true flag with code -8 is still a BiometryLockout error.
std::expected<bool, LAError> framework_bool_result(bool can_evaluate, std::int32_t code, char* description) {
  std::string message = take_owned_c_string(description);
  if (code == 0) return can_evaluate;
  return std::unexpected(LAError{kind_of(code), std::move(message), code});
}

// The handle held so far is released before the new one is taken. Without the self check,
// assigning an object to itself would release its handle and then keep the dead pointer.
OwnedHandle& OwnedHandle::operator=(OwnedHandle&& other) noexcept {
  if (this != &other) {
    if (pointer_ != nullptr) release_(pointer_);
    pointer_ = std::exchange(other.pointer_, nullptr);
    release_ = other.release_;
  }
  return *this;
}

OwnedHandle::~OwnedHandle() {
  if (pointer_ != nullptr) release_(pointer_);
}

std::expected<LAContext, LAError> LAContext::create() {
  LAContextHandle* handle = nullptr;
  char* error = nullptr;
  if (const auto status = la_context_new(&handle, &error); status != 0)
    return std::unexpected(from_status(status, error));
  // A text may be set even on success and is still ours to free.
  std::free(error);
  // A success status with no handle is turned into an error, so create never returns a context
  // over NULL.
  if (handle == nullptr)
    return std::unexpected(LAError{LAErrorKind::BridgeFailed, "LocalAuthentication bridge returned a null object",
                                   LA_STATUS_BRIDGE_FAILED});
  return LAContext(OwnedHandle(handle, la_context_release));
}

std::expected<void, LAError> LAContext::invalidate() const {
  char* error = nullptr;
  const auto status = la_context_invalidate(handle(), &error);
  return done(status, error);
}

std::expected<LABiometryType, LAError> LAContext::biometry_type() const {
  std::int32_t value = 0;
  char* error = nullptr;
  const auto status = la_context_get_biometry_type(handle(), &value, &error);
  if (auto result = done(status, error); !result) return std::unexpected(std::move(result.error()));
  return biometry_from_bridge(value);
}

// Two results are kept apart: status says whether the bridge call worked, code and description are
// the platform's answer.
std::expected<bool, LAError> LAContext::can_evaluate_policy(LAPolicy policy) const {
  std::uint8_t can = 0;
  std::int32_t code = 0;
  char* description = nullptr;
  char* error = nullptr;
  const auto status = la_context_can_evaluate_policy(handle(), bridge_value(policy), &can, &code, &description, &error);
  if (status != 0) {
    // from_status frees only the error text, so the description has to go here.
    std::free(description);
    return std::unexpected(from_status(status, error));
  }
  std::free(error);
  return framework_bool_result(can != 0, code, description);
}

std::expected<bool, LAError> LAContext::evaluate_policy(LAPolicy policy, std::string_view localized_reason) const {
  if (localized_reason.empty()) return std::unexpected(invalid("localized reason must not be empty"));
  if (localized_reason.find('\0') != std::string_view::npos)
    return std::unexpected(invalid("strings passed to `LocalAuthentication` must not contain interior NUL bytes"));
  // A string_view need not end in a NUL, so the reason is copied before c_str is passed on.
  const std::string reason(localized_reason);
  std::uint8_t success = 0;
  char* error = nullptr;
  const auto status = la_context_evaluate_policy(handle(), bridge_value(policy), reason.c_str(), &success, &error);
  if (auto result = done(status, error); !result) return std::unexpected(std::move(result.error()));
  return success != 0;
}

std::expected<void, LAError> LAContext::set_interaction_not_allowed(bool not_allowed) const {
  char* error = nullptr;
  const auto status = la_context_set_interaction_not_allowed(handle(), not_allowed ? 1 : 0, &error);
  return done(status, error);
}

// The finite test is needed beside the sign test, since NaN < 0 is false and would pass.
std::expected<void, LAError> LAContext::set_touch_id_authentication_allowable_reuse_duration(double seconds) const {
  // -0.0 compares equal to zero and passes.
  if (!std::isfinite(seconds) || seconds < 0)
    return std::unexpected(invalid("allowable reuse duration must be a finite, non-negative number"));
  char* error = nullptr;
  const auto status = la_context_set_touch_id_authentication_allowable_reuse_duration(handle(), seconds, &error);
  return done(status, error);
}

}  // namespace talvorin::security::local_authentication
