// Why the application could not be set up at start. Each member's code and sentence are one row
// of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
inline namespace errors {

enum class AppSetupError {
  AlreadyRunning,
  NotReserved,
  ApplicationNotFound,
  DataFolderUnnamed,
  DataFolderUnknown,
};

inline constexpr auto kAppSetupErrors = make_error_table<AppSetupError>(
    ErrorEntry{AppSetupError::AlreadyRunning, WorkspaceErrorCode::Conflict,
               "Talvorin is already running for this workspace."},
    ErrorEntry{AppSetupError::NotReserved, WorkspaceErrorCode::Internal,
               "The workspace could not be reserved. Try opening Talvorin again."},
    ErrorEntry{AppSetupError::ApplicationNotFound, WorkspaceErrorCode::Internal, "Could not locate the application."},
    ErrorEntry{AppSetupError::DataFolderUnnamed, WorkspaceErrorCode::Internal,
               "The application identifier cannot name a data folder."},
    ErrorEntry{AppSetupError::DataFolderUnknown, WorkspaceErrorCode::Internal,
               "The application data folder is unknown: set HOME or XDG_DATA_HOME."});
static_assert(kAppSetupErrors.complete());

constexpr std::string_view message(AppSetupError error) { return kAppSetupErrors.sentence(error); }
inline WorkspaceError to_workspace_error(AppSetupError error) { return kAppSetupErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
