// Why an update step did not happen or did not finish. Each member's code and sentence are one
// row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
// An inline namespace lets callers write domain::UpdateError without naming errors, and puts this
// header's message and to_workspace_error in the same overload set as those of the other error
// enums.
inline namespace errors {

// Has no explicit values, so members count from 0 in declaration order. A new member needs its own
// row in kUpdateErrors.
enum class UpdateError {
  InProgress,
  NeedsRecovery,
  SafetyCheckUnavailable,
  NothingToInstall,
  ConfirmationInactive,
  ConfirmationNotShown,
  TaskStopped,
  BackupStopped,
  NotSetUp,
  Damaged,
  DownloadStalled,
  CheckTimedOut,
};

// Conflict marks the rows where the current state of the update rules the step out: InProgress,
// NeedsRecovery, NothingToInstall and ConfirmationInactive. The remaining rows are Internal, so
// only the sentence tells a stalled download from a damaged one.
inline constexpr auto kUpdateErrors = make_error_table<UpdateError>(
    ErrorEntry{UpdateError::InProgress, WorkspaceErrorCode::Conflict, "An update is already in progress."},
    ErrorEntry{UpdateError::NeedsRecovery, WorkspaceErrorCode::Conflict,
               "The previous app needs recovery. Contact support before trying another update."},
    ErrorEntry{UpdateError::SafetyCheckUnavailable, WorkspaceErrorCode::Internal,
               "The update safety check is unavailable. Try again after unlocking Talvorin."},
    ErrorEntry{UpdateError::NothingToInstall, WorkspaceErrorCode::Conflict,
               "No update is ready to install. Check for updates first."},
    ErrorEntry{UpdateError::ConfirmationInactive, WorkspaceErrorCode::Conflict,
               "This update confirmation is no longer active."},
    ErrorEntry{UpdateError::ConfirmationNotShown, WorkspaceErrorCode::Internal,
               "Update preparation couldn't be shown. Try again."},
    ErrorEntry{UpdateError::TaskStopped, WorkspaceErrorCode::Internal, "A background task stopped unexpectedly."},
    ErrorEntry{UpdateError::BackupStopped, WorkspaceErrorCode::Internal,
               "The encrypted backup could not continue. Try again."},
    ErrorEntry{UpdateError::NotSetUp, WorkspaceErrorCode::Internal,
               "Updates are not set up in this build of Talvorin."},
    ErrorEntry{UpdateError::Damaged, WorkspaceErrorCode::Internal,
               "The update is damaged and was not installed; nothing was changed. Check for updates to download it "
               "again."},
    ErrorEntry{UpdateError::DownloadStalled, WorkspaceErrorCode::Internal,
               "The update download stopped: nothing arrived for a minute. Check your connection and try again."},
    ErrorEntry{UpdateError::CheckTimedOut, WorkspaceErrorCode::Internal,
               "Checking for updates timed out. Check your connection. On a clinic network, ask its administrator "
               "to allow TLS 1.3 hybrid key exchange."});
// Evaluated while compiling, so a table that complete() rejects stops the build instead of failing
// when an error is shown.
static_assert(kUpdateErrors.complete());

// Gives the sentence without its code, also in constant expressions.
constexpr std::string_view message(UpdateError error) { return kUpdateErrors.sentence(error); }
// Carries code and sentence together: InProgress becomes a Conflict reading "An update is already
// in progress."
inline WorkspaceError to_workspace_error(UpdateError error) { return kUpdateErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
