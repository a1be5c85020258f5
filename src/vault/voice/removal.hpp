// The store's removal rules: forgetting one profile, withdrawing a subject's voice when its
// voice-recognition consent is withdrawn, removing the samples learned from a session, a
// session track or a client's sessions, and dropping profiles left without samples. Each
// runs inside the caller's audited write transaction, retires the evidence of every profile
// it changes or forgets, appends its own activity-log events and never commits.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/audit/audit.hpp"
#include "domain/consent/consent_record.hpp"
#include "vault/database.hpp"
#include "vault/store_hooks.hpp"
#include "vault/voice/rules.hpp"

namespace talvorin::vault::voice {

struct RemovalResult {
  std::vector<std::string> sessions;  // whose speaker attribution changed, ascending, each once
  domain::audit::AuditHead head;
};

// The samples to remove: those learned from a session, from a session's track, or from any
// session of a client.
struct SampleSource {
  enum class Kind { Session, Track, Client };
  Kind kind = Kind::Session;
  domain::Uuid id;    // the session, or the client
  std::string track;  // for Kind::Track
};

Result<RemovalResult> forget_profile(Connection& tx, const VoiceSubject& subject, std::int64_t expected_revision,
                                     std::int64_t at_ms, const domain::audit::AuditHead& head);
Result<RemovalResult> withdraw_subject(Connection& tx, const VoiceSubject& subject, std::int64_t at_ms,
                                       const domain::audit::AuditHead& head);
Result<RemovalResult> remove_source_samples(Connection& tx, const SampleSource& source,
                                            const std::optional<VoiceSubject>& kept, std::int64_t at_ms,
                                            const domain::audit::AuditHead& head);
Result<RemovalResult> remove_track_samples(Connection& tx, const domain::Uuid& session_id, std::string_view track,
                                           const std::optional<VoiceSubject>& kept, std::int64_t at_ms,
                                           const domain::audit::AuditHead& head);
Result<RemovalResult> remove_client_source_samples(Connection& tx, const domain::Uuid& client_id, std::int64_t at_ms,
                                                   const domain::audit::AuditHead& head);
Result<RemovalResult> cleanup_empty_profiles(Connection& tx, std::int64_t at_ms, const domain::audit::AuditHead& head);

// A withdrawn voice recognition of `participant`: the therapist's or the client's voice goes by
// `withdraw_subject`; a guest has none. Any failure is the consent store's storage failure.
Result<domain::audit::AuditHead> withdraw_participant(Connection& tx,
                                                      const domain::consent::ConsentParticipant& participant,
                                                      std::int64_t at_ms, const domain::audit::AuditHead& head);

// The voice store's part in a consent withdrawal (consent::VoiceWithdrawal).
void register_hooks(StoreHooks& hooks);

}  // namespace talvorin::vault::voice
