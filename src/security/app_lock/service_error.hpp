// The app-lock service's error and its conversion for the page.
#pragma once

#include <cstdint>
#include <string>

#include "core/ipc/workspace_error.hpp"
#include "domain/app_lock/app_lock_method.hpp"

namespace talvorin::security::app_lock {

struct LockServiceError {
  enum class Kind {
    Busy,
    Unavailable,
    IncompatiblePreview,
    SecretMismatch,
    SecretMismatchWait,
    AccountAuthenticationRequired,
    RecordingRunning,
    NotConfigured,
    InvalidSettings,
    AuthenticationCancelled,
    AccountPasswordRefused,
    SavedButUnverified,
    DiskFull,
  };

  Kind kind;
  domain::app_lock::AppLockMethod method =
      domain::app_lock::AppLockMethod::Off;  // the mismatch and refused-password variants
  std::uint64_t wait_seconds = 0;            // SecretMismatchWait only

  std::string message() const;
};

WorkspaceError to_workspace_error(const LockServiceError& error);

}  // namespace talvorin::security::app_lock
