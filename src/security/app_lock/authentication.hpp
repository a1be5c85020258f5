// How the app lock asks the computer who is at it: whether a fingerprint reader with an enrolled
// finger (or a companion device) can answer, and one authentication prompt. Implemented over the
// local authentication bridge by `NativeAuthentication`; tests give their own. Both calls block
// until the platform answers (a prompt waits for the user), so the service runs them on the
// blocking pool. Implementations must be callable from any thread.
#pragma once

#include <expected>

namespace talvorin::security::app_lock {

struct AuthenticationCapabilities {
  bool fingerprint = false;
  bool companion = false;  // never offered on this platform
};

// `Failed`: the user was asked and was not accepted.
enum class AuthenticationFailure { Unavailable, Cancelled, Failed };

class SystemAuthentication {
 public:
  virtual ~SystemAuthentication() = default;
  virtual std::expected<AuthenticationCapabilities, AuthenticationFailure> capabilities() = 0;
  // `system` true accepts any owner authentication, the account password included; false asks
  // for the fingerprint.
  virtual std::expected<void, AuthenticationFailure> authenticate(bool system) = 0;
};

}  // namespace talvorin::security::app_lock
