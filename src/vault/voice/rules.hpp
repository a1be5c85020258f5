// The small rules every part of the voice store shares: how a subject is stored, the two
// shared refusals, whether a stored profile of a subject may be used at all, and what happens
// to the speaker decisions a profile produced when the profile changes or goes. Every
// function works on the caller's connection or transaction; none opens or commits one.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "domain/voice/profile.hpp"
#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::voice {

using domain::voice::VoiceSubject;

// "The saved voice profile could not be read." (vault_error)
WorkspaceError stored_error();
// "The voice profile changed. Reload it before continuing." (conflict)
WorkspaceError profile_conflict();

struct SubjectKey {
  std::string_view subject;              // "therapist" or "client"
  std::optional<std::string> client_id;  // canonical text; none (NULL) for the clinician
};
SubjectKey subject_key(const VoiceSubject& subject);
// Binds the key to parameters `first` (subject) and `first + 1` (client id, NULL matching NULL
// when compared with IS).
Statement& bind_subject(Statement& stmt, const VoiceSubject& subject, int first = 1);

// A client's profile may be used while the client exists, allows recording, and the client's
// newest voice-recognition record grants under the profile's own consent sequence.
Result<bool> subject_is_permitted(Connection& connection, const VoiceSubject& subject,
                                  std::optional<std::int64_t> consent_sequence);

// The profile's machine decisions become unknown, in every generation; the sessions whose
// current attribution changed move on a speaker revision and are returned, ascending.
Result<std::vector<std::string>> invalidate_machine_decisions(Connection& tx, std::string_view profile_id);
// The same, then every remaining decision loses its link to the profile.
Result<std::vector<std::string>> retire_profile_evidence(Connection& tx, std::string_view profile_id);

}  // namespace talvorin::vault::voice
