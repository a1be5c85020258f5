// A session's voice state at one exact version: the session facts a voice check or a speaker
// review rests on (`header`), the refusal that names why a session has none (`require_header`),
// the consent that decides whether its voices may be used (`permissions`), and the snapshot a
// voice check works on (`snapshot`) with the check that it still holds (`current`). Readers on the caller's connection
// or transaction; none opens, commits or rolls back one.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/uuid.hpp"
#include "domain/voice/identity_input.hpp"
#include "domain/voice/session_version.hpp"
#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::voice::session {

struct Header {
  std::string transcript_id;                   // the session's full transcript
  std::optional<std::string> self_speaker_id;  // the clinician's own track
  domain::Uuid client_id;
  domain::Uuid media_id;
  std::int64_t media_revision = 1;
  std::uint64_t settings_revision = 1;
  std::uint32_t total_samples = 0;  // the audio's length in 16 kHz samples
  bool client_voice_recognition = true;
};

struct Permissions {
  std::uint64_t consent_revision = 0;      // of the session's consent
  std::int64_t client_voice_sequence = 0;  // the client's newest voice-recognition record, 0 without one
  bool client_voice_granted = false;       // that record grants
  bool voice_allowed = false;              // this session's voices may be used
};

// None when no reviewable session (recorded or uploaded, neither deleted nor archived, its
// client allowing recording, its audio and full transcript present) is at exactly `version`.
Result<std::optional<Header>> header(Connection& connection, const domain::voice::VoiceSessionVersion& version);
// The header, or the refusal that tells the clinician what stands in the way.
Result<Header> require_header(Connection& connection, const domain::voice::VoiceSessionVersion& version);

// Refused without consent to transcription. Voices may be used while recording consent is in
// force, no participant withdrew voice recognition in this session, and the client's newest
// voice-recognition record grants (or there is none).
Result<Permissions> permissions(Connection& connection, const domain::Uuid& session_id, const domain::Uuid& client_id);

// The session's tracks, turns and applicable profiles at `version`, for the voice model `fingerprint`.
Result<domain::voice::VoiceIdentityInput> snapshot(Connection& connection,
                                                   const domain::voice::VoiceSessionVersion& version,
                                                   std::string_view fingerprint);

// Whether nothing the snapshot rests on has moved: the version, the audio, the settings, the
// consent and the applicable profiles. Writers of voice results run it in their transaction.
Result<bool> current(Connection& connection, const domain::voice::VoiceIdentityInput& input,
                     std::string_view fingerprint);

}  // namespace talvorin::vault::voice::session
