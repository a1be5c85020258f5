// The vault operations of a recording's life that the recording service needs: creating the
// session with its empty media, rolling a failed start back, marking it interrupted,
// finishing its media and keeping the live draft. Each call runs
// one write transaction under the vault's locks; call from the blocking pool.
#pragma once

#include <optional>
#include <string_view>

#include "domain/consent_record.hpp"
#include "domain/live_transcript.hpp"
#include "domain/recording_inputs.hpp"
#include "domain/session_record.hpp"
#include "ipc/workspace_error.hpp"
#include "recording/live_pcm.hpp"

namespace talvorin::vault {
class Vault;
}

namespace talvorin::recording::store {

inline constexpr std::string_view kRecordingSourceName = "Session recording";

// The session in status "Recording" with its empty media; refused while another records.
Result<domain::session::SessionRecord> create_recording(vault::Vault& vault,
                                                        const domain::recording::ValidatedStartRecording& input);
// Deletes the session and its media when no audio was stored, else marks it interrupted.
Status abort_recording_start(vault::Vault& vault, std::string_view session_id);
// "Recording" -> "Recording interrupted", keeping the stored audio.
Status interrupt_recording(vault::Vault& vault, std::string_view session_id);
// "Recording" or "Recording interrupted" -> "Audio ready" with the stored stream's figures.
Result<domain::session::SessionRecord> finish_recording_media(
    vault::Vault& vault, std::string_view session_id, const std::optional<AudioOverview>& overview,
    const std::optional<domain::recording::LiveTranscript>& live);
Status save_live_draft(vault::Vault& vault, const domain::recording::LiveTranscript& transcript);

}  // namespace talvorin::recording::store
