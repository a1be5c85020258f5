// The voice store's session operations on the open workspace: the review the page reads, the
// decisions a voice check saves, the clinician's review of speakers, and learning or declining
// the client's voice offered by a review. Each takes the vault's locks itself; writes run in
// one transaction (audited where they record events) and store nothing when the workspace
// was closed since the caller's `close_generation` was read. The voice model's fingerprint
// comes from the caller.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/voice/identity_input.hpp"
#include "domain/voice/policy.hpp"
#include "domain/voice/profile.hpp"
#include "domain/voice/session_view.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::voice {

Result<domain::voice::SessionVoiceView> session_voice_view(Vault& vault, const domain::Uuid& session_id,
                                                           std::string_view fingerprint);

// True when the decisions were stored over a snapshot that still holds; false when the snapshot
// went stale, the run was stopped or the workspace was closed meanwhile.
Result<bool> save_voice_decisions(Vault& vault, const domain::voice::VoiceIdentityInput& snapshot,
                                  const std::vector<domain::voice::TrackDecision>& decisions,
                                  std::string_view fingerprint, std::uint64_t close_generation, std::stop_token cancel);

// Whether the review changed the session's speakers.
Result<bool> review_voice_speakers(Vault& vault, const domain::voice::ReviewVoiceSpeakersInput& input,
                                   std::uint64_t close_generation);

// The snapshot to learn the offered client voice from, while the review still offers it.
Result<domain::voice::VoiceIdentityInput> client_voice_enrollment_source(
    Vault& vault, const domain::voice::ConfirmClientVoiceInput& input, std::string_view fingerprint);
// Stores the samples as the client's voice, confirms the track as the client's and records the
// client's consent; whether the session's speakers changed.
Result<bool> commit_client_voice(Vault& vault, const domain::voice::ConfirmClientVoiceInput& input,
                                 const domain::voice::VoiceIdentityInput& snapshot,
                                 std::vector<domain::voice::ProfileSample> samples, std::string_view fingerprint,
                                 std::uint64_t close_generation, std::stop_token cancel);
// Hides the session's offer, and withdraws the client's voice consent when asked never to learn it.
Result<bool> dismiss_client_voice(Vault& vault, const domain::voice::DismissClientVoiceInput& input,
                                  std::string_view fingerprint, std::uint64_t close_generation);

}  // namespace talvorin::vault::voice
