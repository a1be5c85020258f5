// `SystemAuthentication` over the local authentication bridge. Stateless: every call makes a
// fresh context, configures it, uses it and invalidates it. On this platform the owner
// authentication is the computer account password (PAM, asked in a dialog of ours), the
// fingerprint is fprintd's reader once the user has a finger enrolled, and no companion device
// is offered. Any thread; blocks while a prompt is shown (at most 30 s).
#pragma once

#include <string>

#include "security/app_lock/authentication.hpp"

namespace talvorin::security::app_lock {

inline constexpr std::string_view kFingerprintReason = "Unlock your Talvorin workspace.";
inline constexpr std::string_view kOwnerReason = "Confirm your identity to unlock or change Talvorin's app lock.";

class NativeAuthentication final : public SystemAuthentication {
 public:
  // `pam_config_dir`: a test build's own PAM configuration folder; empty for the system's.
  explicit NativeAuthentication(std::string pam_config_dir = {}) : pam_config_dir_(std::move(pam_config_dir)) {}

  std::expected<AuthenticationCapabilities, AuthenticationFailure> capabilities() override;
  std::expected<void, AuthenticationFailure> authenticate(bool system) override;

 private:
  std::string pam_config_dir_;
};

// The bridge's status or platform error code as the service sees it.
AuthenticationFailure map_failure(int code);

}  // namespace talvorin::security::app_lock
