// Whether the clinician's voice still has to be set up for the current voice model: "enrolled"
// while an active clinician profile with samples exists for that model's fingerprint,
// otherwise "skipped" or "required" by the workspace's skipped mark. Reads under the vault's
// connection lock; no transaction.
#pragma once

#include <string_view>

#include "ipc/workspace_error.hpp"

namespace talvorin::vault {
class Vault;
}

namespace talvorin::vault::voice {

enum class VoiceSetupState { Required, Skipped, Enrolled };
std::string_view as_str(VoiceSetupState state);

Result<VoiceSetupState> voice_setup_state(Vault& vault, std::string_view fingerprint);

}  // namespace talvorin::vault::voice
