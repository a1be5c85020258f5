// The voice settings as the page reads them (the clinician's setup state and profile, and
// the workspace switch for client voices) and a client's voice status. Readers on the
// caller's connection or transaction.
#pragma once

#include <string_view>

#include "domain/uuid.hpp"
#include "domain/voice/records.hpp"
#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::voice {

namespace settings {
Result<domain::voice::VoiceSettings> read(Connection& connection, std::string_view fingerprint);
}  // namespace settings

namespace client_status {
// Whether the client's stored voice is in force: recording allowed, samples stored, the
// workspace switch on, the profile active for the current model, and the client's newest
// voice-recognition record granting under the profile's consent sequence.
Result<domain::voice::ClientVoiceStatus> read(Connection& connection, const domain::Uuid& client_id,
                                              std::string_view fingerprint);
}  // namespace client_status

}  // namespace talvorin::vault::voice
