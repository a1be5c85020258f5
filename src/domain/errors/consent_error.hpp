// The consent store's failures; the refusals of a consent set are ConsentRefusal.
// Each member's code and sentence are one row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
inline namespace errors {

enum class ConsentError {
  Storage,
  Missing,
  NotesOnlySession,
  Changed,
  InvalidParticipants,
};

inline constexpr auto kConsentErrors = make_error_table<ConsentError>(
    ErrorEntry{ConsentError::Storage, WorkspaceErrorCode::VaultError, "Consent could not be read or saved."},
    ErrorEntry{ConsentError::Missing, WorkspaceErrorCode::ConsentRequired, "Record consent before recording."},
    ErrorEntry{ConsentError::NotesOnlySession, WorkspaceErrorCode::Conflict,
               "This notes-only session does not use recorded audio."},
    ErrorEntry{ConsentError::Changed, WorkspaceErrorCode::Conflict,
               "Consent changed. Open it again before continuing."},
    ErrorEntry{ConsentError::InvalidParticipants, WorkspaceErrorCode::Validation,
               "Choose valid consent for this session's participants."});
static_assert(kConsentErrors.complete());

constexpr std::string_view message(ConsentError error) { return kConsentErrors.sentence(error); }
inline WorkspaceError to_workspace_error(ConsentError error) { return kConsentErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
