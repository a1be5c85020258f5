// Why a client cannot be read or changed as asked.
// Each member's code and sentence are one row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
// Inline, so the type is used as talvorin::domain::ClientError and its functions stay reachable
// through it.
inline namespace errors {

// Implicit values 0 to 6 select the table rows, so the order of members and rows must stay the
// same.
enum class ClientError {
  Gone,
  ReferenceTaken,
  ArchivedBeforeSession,
  ArchivedBeforeEdit,
  ChangedElsewhere,
  RecordingNotConfirmed,
  RecordingBeforeExport,
};

// Gone is the one NotFound row; the other six are Conflict, so a caller needs the member or the
// sentence to tell a taken reference from an archived client.
inline constexpr auto kClientErrors = make_error_table<ClientError>(
    ErrorEntry{ClientError::Gone, WorkspaceErrorCode::NotFound, "This client may have been deleted."},
    ErrorEntry{ClientError::ReferenceTaken, WorkspaceErrorCode::Conflict,
               "Another client already uses this reference."},
    ErrorEntry{ClientError::ArchivedBeforeSession, WorkspaceErrorCode::Conflict,
               "Restore this client before starting a new session."},
    ErrorEntry{ClientError::ArchivedBeforeEdit, WorkspaceErrorCode::Conflict,
               "Restore this client before editing their details."},
    ErrorEntry{ClientError::ChangedElsewhere, WorkspaceErrorCode::Conflict,
               "This client changed in another window. Reopen it to see the latest."},
    ErrorEntry{ClientError::RecordingNotConfirmed, WorkspaceErrorCode::Conflict, "Confirm allowing recording first."},
    ErrorEntry{ClientError::RecordingBeforeExport, WorkspaceErrorCode::Conflict,
               "Finish this client's recording before exporting their records."});
// Fails the build if a row is out of order, before entry() could return a neighbour's code and
// sentence.
static_assert(kClientErrors.complete());

constexpr std::string_view message(ClientError error) { return kClientErrors.sentence(error); }
// The returned error owns its copy of the sentence.
inline WorkspaceError to_workspace_error(ClientError error) { return kClientErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
