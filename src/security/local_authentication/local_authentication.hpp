// The typed binding over the local authentication bridge's C interface: a context that owns its
// handle and gives it back exactly once, texts passed NUL-terminated, and every status code and
// error text of the bridge turned into one `LAError`. It adds no policy: which policy to evaluate
// and what its failures mean to the app lock are the caller's.
//
// Every operation blocks until the bridge returns (an evaluation up to the bridge's 30 seconds), so
// callers run them on a thread that may block. A context is used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

struct LAContextHandle;

namespace talvorin::security::local_authentication {

enum class LAPolicy {
  DeviceOwnerAuthenticationWithBiometrics,
  DeviceOwnerAuthentication,
  DeviceOwnerAuthenticationWithWatch,
  DeviceOwnerAuthenticationWithBiometricsOrWatch,
  DeviceOwnerAuthenticationWithCompanion,
  DeviceOwnerAuthenticationWithBiometricsOrCompanion,
};
// The bridge's policy number.
std::int32_t bridge_value(LAPolicy policy);

enum class LABiometryKind { None, TouchID, FaceID, OpticID, Unknown };
struct LABiometryType {
  LABiometryKind kind = LABiometryKind::None;
  std::int32_t raw = 0;  // the bridge's value, kept for `Unknown`
  friend bool operator==(const LABiometryType&, const LABiometryType&) = default;
};
LABiometryType biometry_from_bridge(std::int32_t value);

enum class LAErrorKind {
  InvalidArgument,
  TimedOut,
  BridgeFailed,
  AuthenticationFailed,
  UserCancel,
  UserFallback,
  SystemCancel,
  PasscodeNotSet,
  BiometryNotAvailable,
  BiometryNotEnrolled,
  BiometryLockout,
  AppCancel,
  InvalidContext,
  NotInteractive,
  CompanionNotAvailable,
  BiometryNotPaired,
  BiometryDisconnected,
  InvalidDimensions,
  Other,
};
struct LAError {
  LAErrorKind kind = LAErrorKind::Other;
  std::string message;    // the bridge's text, possibly empty
  std::int32_t code = 0;  // the status the error came from
  friend bool operator==(const LAError&, const LAError&) = default;
};

// The error for a non-zero status and the bridge's text, which it frees (NULL: an empty message).
LAError from_status(std::int32_t status, char* text);
// A platform answer of the preflight: code 0 gives the flag, any other code its error whatever the
// flag says. Frees `description`.
std::expected<bool, LAError> framework_bool_result(bool can_evaluate, std::int32_t code, char* description);

// Owns one bridge handle and releases it once, on destruction.
class OwnedHandle {
 public:
  using Release = void (*)(LAContextHandle*);
  OwnedHandle(LAContextHandle* pointer, Release release) : pointer_(pointer), release_(release) {}
  OwnedHandle(OwnedHandle&& other) noexcept : pointer_(other.pointer_), release_(other.release_) {
    other.pointer_ = nullptr;
  }
  OwnedHandle& operator=(OwnedHandle&& other) noexcept;
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  ~OwnedHandle();
  LAContextHandle* get() const { return pointer_; }

 private:
  LAContextHandle* pointer_;
  Release release_;
};

class LAContext {
 public:
  static std::expected<LAContext, LAError> create();
  // Over a handle already made (tests give one with a release of their own).
  explicit LAContext(OwnedHandle handle) : handle_(std::move(handle)) {}

  // Later platform calls on the context fail; the handle stays owned until destruction.
  std::expected<void, LAError> invalidate() const;
  std::expected<LABiometryType, LAError> biometry_type() const;
  std::expected<bool, LAError> can_evaluate_policy(LAPolicy policy) const;
  // True when the user authenticated. An empty reason, or one holding a NUL, never reaches the bridge.
  std::expected<bool, LAError> evaluate_policy(LAPolicy policy, std::string_view localized_reason) const;
  std::expected<void, LAError> set_interaction_not_allowed(bool not_allowed) const;
  // Finite and not below zero; anything else never reaches the bridge.
  std::expected<void, LAError> set_touch_id_authentication_allowable_reuse_duration(double seconds) const;

  LAContextHandle* handle() const { return handle_.get(); }

 private:
  OwnedHandle handle_;
};

}  // namespace talvorin::security::local_authentication
