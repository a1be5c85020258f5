// The vault's side of a final transcription run: opening it on the session row (a new
// transcription generation) and closing it when it failed or was cancelled. Every later write
// of a run names its generation and does nothing once the row has moved on, so a late answer
// of an abandoned run never overwrites a newer one. Each call takes the vault's write lock
// and connection lock for one immediate transaction; none records an activity-log event.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::sessions {

struct TranscriptionRun {
  std::string session_id;
  std::string media_id;
  std::int64_t generation = 0;
  std::uint32_t duration_seconds = 0;
  friend bool operator==(const TranscriptionRun&, const TranscriptionRun&) = default;
};

Result<TranscriptionRun> begin_transcription(Vault& vault, std::string_view session_id);
// True when this call ended the run; false when the run was no longer current.
Result<bool> fail_transcription(Vault& vault, std::string_view session_id, std::int64_t generation, std::string reason);
Result<bool> cancel_transcription(Vault& vault, std::string_view session_id, std::int64_t generation);
// Refuses a notes-only session; writes nothing.
Status require_session_audio(Vault& vault, std::string_view session_id);

}  // namespace talvorin::vault::sessions
