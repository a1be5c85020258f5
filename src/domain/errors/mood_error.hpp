// Why mood analysis cannot start or its scores cannot be read.
// Each member's code and sentence are one row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
inline namespace errors {

enum class MoodError {
  Cancelled,
  SpeakerHasNoWords,
  NeedsTranscript,
  AlreadyRunning,
  ChooseSpeaker,
  ScoresInvalid,
};

inline constexpr auto kMoodErrors = make_error_table<MoodError>(
    ErrorEntry{MoodError::Cancelled, WorkspaceErrorCode::Cancelled, "Mood analysis cancelled."},
    ErrorEntry{MoodError::SpeakerHasNoWords, WorkspaceErrorCode::Validation, "This speaker has no words to analyse."},
    ErrorEntry{MoodError::NeedsTranscript, WorkspaceErrorCode::Conflict,
               "Review a transcript before starting mood analysis."},
    ErrorEntry{MoodError::AlreadyRunning, WorkspaceErrorCode::Conflict,
               "Mood analysis is already running for this session."},
    ErrorEntry{MoodError::ChooseSpeaker, WorkspaceErrorCode::Validation, "Choose a speaker from this session."},
    ErrorEntry{MoodError::ScoresInvalid, WorkspaceErrorCode::VaultError, "Stored mood scores are invalid."});
static_assert(kMoodErrors.complete());

constexpr std::string_view message(MoodError error) { return kMoodErrors.sentence(error); }
inline WorkspaceError to_workspace_error(MoodError error) { return kMoodErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
