// The session status as a state machine. Only the transcription moves and the recovery
// after an unclean shutdown live here; the stores decide when to apply them.
#pragma once

#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/session/session_status.hpp"

namespace talvorin::domain::session {

inline constexpr std::string_view kInterruptedTranscriptionReason =
    "Transcription was interrupted when Talvorin closed.";

// The two failed states carry a reason and an interrupted flag; the others carry nothing.
struct SessionLifecycleState {
  SessionStatusLabel status = SessionStatusLabel::NotesDraft;
  std::string failure_reason;
  bool interrupted = false;

  static SessionLifecycleState of(SessionStatusLabel status) { return {status, {}, false}; }
  static SessionLifecycleState failed(SessionStatusLabel status, std::string reason, bool interrupted) {
    return {status, std::move(reason), interrupted};
  }

  std::string_view status_text() const { return as_str(status); }
  friend bool operator==(const SessionLifecycleState&, const SessionLifecycleState&) = default;
};

Result<SessionLifecycleState> begin_transcription(const SessionLifecycleState& state);
SessionLifecycleState cancel_transcription(const SessionLifecycleState& state);
Result<SessionLifecycleState> complete_transcription(const SessionLifecycleState& state);
Result<SessionLifecycleState> fail_transcription(const SessionLifecycleState& state, std::string reason);
// The state a session must take when the application starts again after it was left in `state`.
SessionLifecycleState recover_interrupted_on_startup(const SessionLifecycleState& state);

}  // namespace talvorin::domain::session
