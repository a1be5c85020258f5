// Why a voice profile cannot be read, changed or used for an analysis.
// Each member's code and sentence are one row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
inline namespace errors {

enum class VoiceProfileError {
  Unreadable,
  Changed,
  ClientSpeakerUnconfirmed,
};

inline constexpr auto kVoiceProfileErrors = make_error_table<VoiceProfileError>(
    ErrorEntry{VoiceProfileError::Unreadable, WorkspaceErrorCode::VaultError,
               "The saved voice profile could not be read."},
    ErrorEntry{VoiceProfileError::Changed, WorkspaceErrorCode::Conflict,
               "The voice profile changed. Reload it before continuing."},
    ErrorEntry{VoiceProfileError::ClientSpeakerUnconfirmed, WorkspaceErrorCode::Conflict,
               "Confirm the client's speaker before starting this analysis."});
static_assert(kVoiceProfileErrors.complete());

constexpr std::string_view message(VoiceProfileError error) { return kVoiceProfileErrors.sentence(error); }
inline WorkspaceError to_workspace_error(VoiceProfileError error) { return kVoiceProfileErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
