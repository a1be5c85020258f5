// Why a recording, an audio import or stored audio cannot be used as asked.
// Each member's code and sentence are one row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
// Names declared here can be used directly from talvorin::domain, where fail() is defined, so a
// caller can return fail(RecordingError::AlreadyKept).
inline namespace errors {

// LiveDraftUnreadable is 0 and RestoreRunning is 16, and these values index the table.
// RestoreError has its own RecordingRunning with a different sentence; both are scoped
// enumerations, so the names do not clash and the argument's type picks the right overload.
enum class RecordingError {
  LiveDraftUnreadable,
  RecordingRunning,
  NotInterrupted,
  AlreadyKept,
  NothingRecorded,
  // Reported as NotFound although the sentence says the transcript is not ready yet, so the code
  // alone does not mean that it will never exist.
  LiveTranscriptNotReady,
  LivePublishOnlyFromRecording,
  ImportCancelled,
  ImportInactive,
  AudioMetadataInvalid,
  AudioNotFound,
  NotesOnlyNoAudio,
  ExportAudioGone,
  ExportNoteVersionGone,
  ExportProvenanceUnverified,
  LockedBeforeStart,
  RestoreRunning,
};

// Codes follow the cause: stored data that cannot be read or verified gives VaultError, missing
// items give NotFound, and an action that does not fit the current state gives Conflict.
// LockedBeforeStart has its sentence split over two adjacent literals, which the compiler joins,
// so the space that ends the first one is needed between "then start the recording" and "again".
inline constexpr auto kRecordingErrors = make_error_table<RecordingError>(
    ErrorEntry{RecordingError::LiveDraftUnreadable, WorkspaceErrorCode::VaultError,
               "The live draft could not be read."},
    ErrorEntry{RecordingError::RecordingRunning, WorkspaceErrorCode::Conflict, "Finish the current recording first."},
    ErrorEntry{RecordingError::NotInterrupted, WorkspaceErrorCode::Conflict,
               "Only an interrupted recording can be discarded here."},
    ErrorEntry{RecordingError::AlreadyKept, WorkspaceErrorCode::Conflict, "This recording was already kept."},
    ErrorEntry{RecordingError::NothingRecorded, WorkspaceErrorCode::Conflict,
               "Nothing was recorded before the interruption. Discard this recording."},
    ErrorEntry{RecordingError::LiveTranscriptNotReady, WorkspaceErrorCode::NotFound,
               "Live transcript is not ready yet."},
    ErrorEntry{RecordingError::LivePublishOnlyFromRecording, WorkspaceErrorCode::Conflict,
               "Only a recording can publish a live transcript."},
    ErrorEntry{RecordingError::ImportCancelled, WorkspaceErrorCode::Cancelled, "Audio import cancelled."},
    ErrorEntry{RecordingError::ImportInactive, WorkspaceErrorCode::Conflict, "This audio import is no longer active."},
    ErrorEntry{RecordingError::AudioMetadataInvalid, WorkspaceErrorCode::VaultError,
               "Stored audio metadata is invalid."},
    ErrorEntry{RecordingError::AudioNotFound, WorkspaceErrorCode::NotFound, "Session audio could not be found."},
    ErrorEntry{RecordingError::NotesOnlyNoAudio, WorkspaceErrorCode::Conflict, "This notes-only session has no audio."},
    ErrorEntry{RecordingError::ExportAudioGone, WorkspaceErrorCode::NotFound, "This audio is no longer available."},
    ErrorEntry{RecordingError::ExportNoteVersionGone, WorkspaceErrorCode::NotFound,
               "This note version could not be found."},
    ErrorEntry{RecordingError::ExportProvenanceUnverified, WorkspaceErrorCode::VaultError,
               "The stored export provenance could not be verified."},
    ErrorEntry{RecordingError::LockedBeforeStart, WorkspaceErrorCode::VaultLocked,
               "Talvorin locked before the recording could start. Unlock Talvorin, then start the recording "
               "again."},
    ErrorEntry{RecordingError::RestoreRunning, WorkspaceErrorCode::Conflict,
               "A backup is being restored. Start the recording when the restore has finished."});
// Checks position as well as presence: ImportCancelled has value 7, so the eighth row must be its
// own or compilation stops.
static_assert(kRecordingErrors.complete());

constexpr std::string_view message(RecordingError error) { return kRecordingErrors.sentence(error); }
// Does the copying that message() avoids, since the error outlives the lookup with its own string.
inline WorkspaceError to_workspace_error(RecordingError error) { return kRecordingErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
