// Why a session cannot be read or changed as asked.
// Each member's code and sentence are one row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
// Because the namespace is inline, SessionError::NotFound needs no errors qualifier in the rest of
// the domain.
inline namespace errors {

// The value of each member is its row index, from NotFound at 0 to NoStoredAudio at 14, so members
// and rows have to be reordered together.
enum class SessionError {
  // NotFound, NoLongerExists and Unavailable share one code and differ in sentence alone, so
  // choosing between them changes what the user reads and not how code that checks the
  // WorkspaceErrorCode reacts.
  NotFound,
  NoLongerExists,
  Unavailable,
  ChooseAvailable,
  NoteVersionUnreadable,
  PreparingAudio,
  BusyBeforeArchive,
  BusyBeforeDelete,
  ArchivedBeforeTranscription,
  ArchivedBeforeTranscriptEdit,
  ArchivedBeforeSpeakerEdit,
  ArchivedBeforeMood,
  SpeakersChanged,
  AnalysisRunning,
  // Gives VaultError, whereas RecordingError::AudioNotFound gives NotFound; the two are not
  // interchangeable for a caller that branches on the code.
  NoStoredAudio,
};

// The rows from PreparingAudio (5) to AnalysisRunning (13) are all Conflict: the session exists,
// but its state or a running task blocks the request. Each sentence names the action that was
// blocked, so ArchivedBeforeMood and ArchivedBeforeSpeakerEdit stay separate rows despite their
// equal code.
inline constexpr auto kSessionErrors = make_error_table<SessionError>(
    ErrorEntry{SessionError::NotFound, WorkspaceErrorCode::NotFound, "This session could not be found."},
    ErrorEntry{SessionError::NoLongerExists, WorkspaceErrorCode::NotFound, "Session no longer exists."},
    ErrorEntry{SessionError::Unavailable, WorkspaceErrorCode::NotFound, "This session is unavailable."},
    ErrorEntry{SessionError::ChooseAvailable, WorkspaceErrorCode::Validation, "Choose an available session."},
    ErrorEntry{SessionError::NoteVersionUnreadable, WorkspaceErrorCode::VaultError,
               "The stored note version could not be read."},
    ErrorEntry{SessionError::PreparingAudio, WorkspaceErrorCode::Conflict,
               "Cancel audio preparation before archiving this session."},
    ErrorEntry{SessionError::BusyBeforeArchive, WorkspaceErrorCode::Conflict,
               "Finish recording or stop transcription before archiving this session."},
    ErrorEntry{SessionError::BusyBeforeDelete, WorkspaceErrorCode::Conflict,
               "Finish recording or stop transcription before deleting this session."},
    ErrorEntry{SessionError::ArchivedBeforeTranscription, WorkspaceErrorCode::Conflict,
               "Restore this session before starting transcription."},
    ErrorEntry{SessionError::ArchivedBeforeTranscriptEdit, WorkspaceErrorCode::Conflict,
               "Restore this session before editing its transcript."},
    ErrorEntry{SessionError::ArchivedBeforeSpeakerEdit, WorkspaceErrorCode::Conflict,
               "Restore this session before editing speakers."},
    ErrorEntry{SessionError::ArchivedBeforeMood, WorkspaceErrorCode::Conflict,
               "Restore this session before starting mood analysis."},
    ErrorEntry{SessionError::SpeakersChanged, WorkspaceErrorCode::Conflict,
               "Reload this session before editing speakers."},
    ErrorEntry{SessionError::AnalysisRunning, WorkspaceErrorCode::Conflict,
               "Wait for the current analysis to finish before refining the transcript."},
    ErrorEntry{SessionError::NoStoredAudio, WorkspaceErrorCode::VaultError, "This session has no stored audio."});
// Evaluated by the compiler, so the order check costs nothing at run time.
static_assert(kSessionErrors.complete());

constexpr std::string_view message(SessionError error) { return kSessionErrors.sentence(error); }
// Satisfies the constraint on fail(), which would reject a SessionError without this overload.
inline WorkspaceError to_workspace_error(SessionError error) { return kSessionErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
