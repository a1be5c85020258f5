// The voice store's operations on the open workspace: the clinician's voice setup (state,
// skip, enrollment save), the voice settings, forgetting a voice and a client's voice
// status. Each takes the vault's locks itself (see vault.hpp); writes run in one transaction,
// audited where they record events, and refuse when the workspace was closed since the
// caller's `close_generation` was read. The voice model's fingerprint comes from the caller.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/voice/identity_input.hpp"
#include "domain/voice/profile.hpp"
#include "domain/voice/records.hpp"
#include "domain/voice/session_version.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::voice {

struct SettingsChange {
  domain::voice::VoiceSettings settings;
  std::vector<std::string> sessions;  // whose speaker attribution changed, ascending
};

Result<domain::voice::VoiceSetupState> voice_setup_state(Vault& vault, std::string_view fingerprint);
Result<domain::voice::VoiceSetupState> skip_voice_setup(Vault& vault, std::string_view fingerprint);
Result<std::optional<std::int64_t>> therapist_profile_revision(Vault& vault);
// Stores the clinician's two enrollment samples; refused once `cancel` is requested or the
// workspace closed since `close_generation`.
Result<std::int64_t> save_therapist_enrollment(Vault& vault, domain::voice::ProfileWrite write,
                                               std::string_view fingerprint, std::uint64_t close_generation,
                                               std::stop_token cancel);

Result<domain::voice::VoiceSettings> voice_settings(Vault& vault, std::string_view fingerprint);
Result<SettingsChange> save_voice_settings(Vault& vault, std::uint64_t expected_revision, bool client_voice_recognition,
                                           std::string_view fingerprint, std::uint64_t close_generation);
Result<SettingsChange> forget_voice_profile(Vault& vault, const domain::voice::ForgetVoiceInput& input,
                                            std::string_view fingerprint, std::uint64_t close_generation);
Result<domain::voice::ClientVoiceStatus> client_voice_status(Vault& vault, const domain::Uuid& client_id,
                                                             std::string_view fingerprint);
// The session's current voice version; only recorded and uploaded sessions have one.
Result<domain::voice::VoiceSessionVersion> voice_session_version(Vault& vault, const domain::Uuid& session_id);
// The snapshot a voice check works on, taken at exactly `version`.
Result<domain::voice::VoiceIdentityInput> voice_identity_input(Vault& vault,
                                                               const domain::voice::VoiceSessionVersion& version,
                                                               std::string_view fingerprint);

}  // namespace talvorin::vault::voice
