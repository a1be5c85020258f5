/*
 * Computes the next session status for transcription moves without storing anything; the caller
 * must save the returned state. The normal path runs from AudioReady through Transcribing to
 * NeedsReview, with failure leading to TranscriptionFailed and cancelling back to AudioReady.
 * Startup recovery resolves states that a closed application left in progress.
 */
#include "domain/session/session_lifecycle.hpp"

namespace talvorin::domain::session {

Result<SessionLifecycleState> begin_transcription(const SessionLifecycleState& state) {
  const auto refuse = [](std::string sentence) {
    return std::unexpected(WorkspaceError::conflict(std::move(sentence)));
  };
  switch (state.status) {
    case SessionStatusLabel::AudioReady:
    // A failed transcription may be retried; building the new state with `of` drops the old
    // failure reason and interrupted flag.
    case SessionStatusLabel::TranscriptionFailed:
      return SessionLifecycleState::of(SessionStatusLabel::Transcribing);
    case SessionStatusLabel::Importing:
      return refuse("Audio is still being prepared.");
    case SessionStatusLabel::ImportFailed:
      return refuse("Choose the audio file again before transcribing.");
    case SessionStatusLabel::NotesDraft:
      return refuse("This notes-only session has no audio.");
    case SessionStatusLabel::Recording:
    case SessionStatusLabel::RecordingInterrupted:
      return refuse("Finish or keep the recording before transcribing it.");
    case SessionStatusLabel::Transcribing:
      return refuse("Transcription is already running for this session.");
    case SessionStatusLabel::NeedsReview:
    case SessionStatusLabel::Completed:
      return refuse("This session already has a transcript.");
  }
  // Reached only for a status that matches no case. With no default in the switch, a compiler can
  // warn when a new label is left unhandled.
  return refuse("This session already has a transcript.");
}

// Cancelling in another status is no error, unlike completing or failing: the state comes back
// unchanged, so a repeated or late cancel does not undo a finished transcript.
SessionLifecycleState cancel_transcription(const SessionLifecycleState& state) {
  if (state.status == SessionStatusLabel::Transcribing)
    return SessionLifecycleState::of(SessionStatusLabel::AudioReady);
  return state;
}

Result<SessionLifecycleState> complete_transcription(const SessionLifecycleState& state) {
  if (state.status != SessionStatusLabel::Transcribing) {
    return std::unexpected(WorkspaceError::conflict("Cannot complete transcription when session is not transcribing."));
  }
  return SessionLifecycleState::of(SessionStatusLabel::NeedsReview);
}

Result<SessionLifecycleState> fail_transcription(const SessionLifecycleState& state, std::string reason) {
  if (state.status != SessionStatusLabel::Transcribing) {
    return std::unexpected(WorkspaceError::conflict("Cannot fail transcription when session is not transcribing."));
  }
  // The flag is false because the run itself failed; startup recovery passes true for a run cut
  // off by closing.
  return SessionLifecycleState::failed(SessionStatusLabel::TranscriptionFailed, std::move(reason), false);
}

SessionLifecycleState recover_interrupted_on_startup(const SessionLifecycleState& state) {
  switch (state.status) {
    case SessionStatusLabel::Transcribing:
      return SessionLifecycleState::failed(SessionStatusLabel::TranscriptionFailed,
                                           std::string(kInterruptedTranscriptionReason), true);
    case SessionStatusLabel::Recording:
      return SessionLifecycleState::of(SessionStatusLabel::RecordingInterrupted);
    // Other states keep their reason and flag. Recovery can run twice with the same result, since
    // neither state it produces matches a case above.
    default:
      return state;
  }
}

}  // namespace talvorin::domain::session
