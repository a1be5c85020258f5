// What the account workspace's own files share: the sentences of its sign-outs, the clock it
// stamps transitions with, and its diagnostic lines. Stateless; any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "platform/log/log.hpp"
#include "security/app_lock/service_error.hpp"

namespace talvorin::security::account_workspace::detail {

inline constexpr std::string_view kSignOutNeedsToFinish = "Sign-out needs to finish. Try signing in again.";
inline constexpr std::string_view kCouldNotFinish = "Talvorin couldn't finish signing out. Try again.";
inline constexpr std::string_view kFinishRecording = "Finish the current recording before signing out.";
inline constexpr std::string_view kWaitForWork = "Wait for background work to finish before signing out.";
inline constexpr std::string_view kSignOutFirst = "Sign out before signing in with another account.";
inline constexpr std::string_view kTaskStopped = "A background task stopped unexpectedly.";

// Wall-clock time, which may jump when the system time is set. It suits a timestamp, but the
// difference of two readings is no reliable duration.
inline std::int64_t unix_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Builds the error from the kind alone, so the method and the seconds keep their defaults. Going
// through the app lock's own conversion keeps one mapping from lock kinds to workspace errors.
inline WorkspaceError lock_error(app_lock::LockServiceError::Kind kind) {
  return app_lock::to_workspace_error(app_lock::LockServiceError{kind});
}
inline WorkspaceError unavailable() { return lock_error(app_lock::LockServiceError::Kind::Unavailable); }

// The stage is a log `Token`, not free text, so a caller cannot pass an arbitrary string here
// without first making a token of it.
inline void security_line(platform::log::Token stage) { platform::log::warning("talvorin-security: {}", stage); }
// Same prefix as the overload above, with the error code as a second field after the stage.
inline void security_line(platform::log::Token stage, WorkspaceErrorCode code) {
  platform::log::warning("talvorin-security: {} {}", stage, code);
}

}  // namespace talvorin::security::account_workspace::detail
