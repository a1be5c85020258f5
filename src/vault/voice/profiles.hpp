// Whole voice profiles: the usable profile of a subject for the current voice model, the
// write that stores a profile with all its samples (replacing the earlier ones), the
// clinician's setup state and the clinician's profile revision. Every function works on the
// caller's connection or transaction; a write is all or nothing within the caller's
// transaction. Vectors read or written are wiped when released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "domain/voice/profile.hpp"
#include "domain/voice/records.hpp"
#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"
#include "vault/voice/rules.hpp"

namespace talvorin::vault::voice {

using domain::voice::ProfileWrite;
using domain::voice::VoiceProfile;
using domain::voice::VoiceSetupState;

// Proof that the client's voice-recognition consent was granted in the writing transaction:
// the transaction is named by the connection and a token unique to the grant.
struct ClientVoiceGrant {
  const Connection* transaction = nullptr;
  std::uint64_t token = 0;
  std::string client_id;
  std::int64_t sequence = 0;
};

// The subject's active profile for `fingerprint` when the subject is permitted; none otherwise.
Result<std::optional<VoiceProfile>> read_profile(Connection& connection, const VoiceSubject& subject,
                                                 std::string_view fingerprint);
// Stores the write (taken over and wiped) and reads the profile back.
Result<VoiceProfile> save_profile(Connection& tx, ProfileWrite write, const ClientVoiceGrant* grant);
Result<VoiceSetupState> setup_state(Connection& connection, std::string_view fingerprint);
// The revision of the clinician's row of any status and fingerprint.
Result<std::optional<std::int64_t>> therapist_revision(Connection& connection);

}  // namespace talvorin::vault::voice
