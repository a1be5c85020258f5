// The rules that decide whether recorded consent allows a piece of work: consistency of
// stored records, the latest decision per participant and scope, and the initial consents
// given when a session is created. Pure functions; safe from any thread.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "domain/consent/consent_record.hpp"
#include "domain/consent/consent_refusal.hpp"

namespace talvorin::domain::consent {

inline constexpr std::size_t kMaxParticipants = 24;
inline constexpr std::size_t kMaxInitialConsents = 72;

using ConsentCheck = std::expected<void, ConsentRefusal>;

// Every record valid; no sequence and no id used twice.
ConsentCheck validate_records(const std::vector<ConsentRecord>& records);

// Every participant's latest decision (largest sequence among this session's records for
// that participant and scope) must be a grant.
ConsentCheck require_consent(const std::vector<ConsentRecord>& records, std::string_view session_id,
                             const std::vector<ConsentParticipant>& participants, ConsentScope scope);

// The consents given with a new session: 1 to 72 grants, each from the therapist or this
// client, no participant and scope twice, and both of them granting `scope`.
ConsentCheck validate_initial_consents(const std::vector<ConsentChange>& changes, std::string_view client_id,
                                       ConsentScope scope);

inline bool initial_consents_granted(const std::vector<ConsentChange>& changes, std::string_view client_id,
                                     ConsentScope scope) {
  return validate_initial_consents(changes, client_id, scope).has_value();
}

}  // namespace talvorin::domain::consent
