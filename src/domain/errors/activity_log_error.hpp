// Why the activity log cannot be read, written or shown.
// Each member's code and sentence are one row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
// The namespace is inline, so callers write talvorin::domain::ActivityLogError without naming
// errors, and fail() still finds to_workspace_error through the argument's type.
inline namespace errors {

// Values are implicit, from EventInvalid at 0 to NotLocal at 13, and each one is used as an index
// into the table. Adding, moving or removing a member shifts those after it, so the rows must
// change in the same edit.
enum class ActivityLogError {
  EventInvalid,
  ObjectInvalid,
  LockPoisoned,
  LockBeforeChange,
  ClosedReopen,
  NotOpened,
  AccountLogClosed,
  AnchorUnavailable,
  InvalidPage,
  Unavailable,
  // Carries the same VaultError code as Unavailable, so only the sentence separates the two; this
  // one does not suggest trying again.
  Altered,
  NotSaved,
  ExportBusy,
  NotLocal,
};

// Row i must hold the member whose value is i. InvalidPage is 8, so entries[8] gives Validation
// and the sentence about choosing a page.
inline constexpr auto kActivityLogErrors = make_error_table<ActivityLogError>(
    ErrorEntry{ActivityLogError::EventInvalid, WorkspaceErrorCode::Internal, "The activity log event is invalid."},
    ErrorEntry{ActivityLogError::ObjectInvalid, WorkspaceErrorCode::Internal, "The activity log object is invalid."},
    ErrorEntry{ActivityLogError::LockPoisoned, WorkspaceErrorCode::Internal, "Activity log lock poisoned."},
    ErrorEntry{ActivityLogError::LockBeforeChange, WorkspaceErrorCode::Conflict,
               "Lock the workspace before changing its activity log."},
    ErrorEntry{ActivityLogError::ClosedReopen, WorkspaceErrorCode::VaultLocked,
               "The activity log is unavailable. Open the workspace again."},
    ErrorEntry{ActivityLogError::NotOpened, WorkspaceErrorCode::VaultLocked, "The activity log could not be opened."},
    ErrorEntry{ActivityLogError::AccountLogClosed, WorkspaceErrorCode::VaultLocked,
               "The account activity log is unavailable. Open the workspace again."},
    ErrorEntry{ActivityLogError::AnchorUnavailable, WorkspaceErrorCode::VaultLocked,
               "The activity log anchor is unavailable."},
    ErrorEntry{ActivityLogError::InvalidPage, WorkspaceErrorCode::Validation, "Choose an available activity log page."},
    ErrorEntry{ActivityLogError::Unavailable, WorkspaceErrorCode::VaultError,
               "The activity log is unavailable. Try again."},
    ErrorEntry{ActivityLogError::Altered, WorkspaceErrorCode::VaultError, "This activity log has been altered."},
    ErrorEntry{ActivityLogError::NotSaved, WorkspaceErrorCode::Internal,
               "The activity log could not be saved. Choose another location."},
    ErrorEntry{ActivityLogError::ExportBusy, WorkspaceErrorCode::Conflict,
               "An activity log is already being exported. Finish or cancel it first."},
    ErrorEntry{ActivityLogError::NotLocal, WorkspaceErrorCode::Validation,
               "Choose a local location for the activity log."});
// Stops the build when a row sits at the wrong position. Lookup indexes straight into the array
// and never compares members, so a swapped pair would otherwise show the wrong sentence.
static_assert(kActivityLogErrors.complete());

// The view points at a string literal, so it stays valid for the whole run.
constexpr std::string_view message(ActivityLogError error) { return kActivityLogErrors.sentence(error); }
inline WorkspaceError to_workspace_error(ActivityLogError error) { return kActivityLogErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
