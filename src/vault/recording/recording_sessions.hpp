// A recorded session's life in the store: interrupted or aborted starts, discarding an
// interrupted recording, turning the stored audio into playable media ("Audio ready"), and
// the live transcript kept beside the recording. Changes that record activity run in the
// audited write; reads take only the connection lock.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/recording/live_transcript.hpp"
#include "domain/recording/recording_inputs.hpp"
#include "domain/session/session_record.hpp"
#include "core/audio/native_pcm.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::recording {

// Makes the session (status "Recording") and its empty media object, with the consents of
// the request; refused while another session is recording.
Result<domain::session::SessionRecord> create_recording(Vault& vault,
                                                        const domain::recording::StartRecordingInput& input);
// The same for a request already checked, as the recording service holds it.
Result<domain::session::SessionRecord> create_recording(Vault& vault,
                                                        const domain::recording::ValidatedStartRecording& request);
// Marks a session still "Recording" as interrupted; an already stopped one is left alone.
Status interrupt_recording(Vault& vault, std::string_view session_id);
// Removes a recording of which nothing was stored yet; otherwise as `interrupt_recording`.
Status abort_recording_start(Vault& vault, std::string_view session_id);
Status discard_recording(Vault& vault, std::string_view session_id);
// `overview`: the caller's overview of the audio it retained; without one the stored audio
// is decoded. `live`: a live transcript that fills an empty live draft.
Result<domain::session::SessionRecord> finish_recording_media(
    const std::shared_ptr<Vault>& vault, std::string_view session_id,
    const std::optional<core::audio::playback::AudioOverview>& overview,
    const std::optional<domain::recording::LiveTranscript>& live);
Result<domain::recording::LiveTranscript> get_live_draft(Vault& vault, std::string_view session_id);
Status save_live_draft(Vault& vault, const domain::recording::LiveTranscript& transcript);

}  // namespace talvorin::vault::recording
