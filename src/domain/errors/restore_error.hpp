// Why a restore could not start from the file a person chose, or could not begin its cut-over. Each member's code and
// sentence are one row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
inline namespace errors {

enum class RestoreError {
  NotABackupFile,
  NotVerified,
  RecordingRunning,
  WorkStillRunning,
};

inline constexpr auto kRestoreErrors = make_error_table<RestoreError>(
    ErrorEntry{RestoreError::NotABackupFile, WorkspaceErrorCode::Validation,
               "The selected item is not a backup file. Choose a Talvorin backup file (.talvorinbackup)."},
    ErrorEntry{RestoreError::NotVerified, WorkspaceErrorCode::Conflict,
               "This backup has not been verified. Enter its recovery key to verify it, then restore it."},
    ErrorEntry{RestoreError::RecordingRunning, WorkspaceErrorCode::Conflict,
               "Finish the current recording before restoring a backup."},
    ErrorEntry{RestoreError::WorkStillRunning, WorkspaceErrorCode::Conflict,
               "Talvorin couldn't stop the work in progress, so the backup was not restored and your workspace is "
               "as it was. Try the restore again."});
static_assert(kRestoreErrors.complete());

constexpr std::string_view message(RestoreError error) { return kRestoreErrors.sentence(error); }
inline WorkspaceError to_workspace_error(RestoreError error) { return kRestoreErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
