// Removing a subject's stored voice: forgetting one profile, and withdrawing a subject's
// voice when its voice-recognition consent is withdrawn. Runs inside the caller's audited
// write transaction; it appends its own activity-log events and never commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "domain/audit.hpp"
#include "ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::voice {

// Whose voice a profile holds: the clinician, or one client (lower-case hyphenated id).
struct VoiceSubject {
  std::optional<std::string> client_id;

  static VoiceSubject therapist() { return {}; }
  static VoiceSubject client(std::string id) { return {std::move(id)}; }
};

struct RemovalResult {
  std::vector<std::string> sessions;  // whose speaker attribution changed, ascending, each once
  domain::audit::AuditHead head;
};

WorkspaceError stored_error();
WorkspaceError profile_conflict();

// The profile's machine speaker decisions become unknown and every other decision loses its
// link to the profile; gives the sessions whose current attribution changed.
Result<std::vector<std::string>> retire_profile_evidence(Connection& tx, std::string_view profile_id);
// Deletes the subject's profile at `expected_revision` (its samples go with it) and appends
// `voice_profile_forgotten`.
Result<RemovalResult> forget_profile(Connection& tx, const VoiceSubject& subject, std::int64_t expected_revision,
                                     std::int64_t at_ms, const domain::audit::AuditHead& head);
// Forgets the subject's profile when there is one; without one the head is returned unchanged.
Result<RemovalResult> withdraw_subject(Connection& tx, const VoiceSubject& subject, std::int64_t at_ms,
                                       const domain::audit::AuditHead& head);

}  // namespace talvorin::vault::voice
