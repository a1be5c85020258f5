/*
 * Decides from recorded or newly given consents whether work in one scope may go ahead. Stored
 * records are first checked as a whole, then reduced to the latest decision per participant, and
 * each participant asked about must end on a grant. Initial consents have no sequence, so there a
 * repeated participant and scope is refused instead of resolved. Each check returns at the first
 * failure, so the order of tests decides which refusal is reported.
 */
#include "domain/consent/consent_rules.hpp"

#include <map>
#include <set>
#include <utility>

#include "domain/text_checks.hpp"

namespace talvorin::domain::consent {

ConsentCheck validate_records(const std::vector<ConsentRecord>& records) {
  std::set<std::int64_t> sequences;
  std::set<std::string> ids;
  for (const auto& record : records) {
    if (auto valid = record.validate(); !valid) return valid;
    // Each insert reports false for a value already present. A repeat is refused because two
    // records with one sequence would leave the latest decision undecided.
    if (!sequences.insert(record.sequence).second || !ids.insert(record.id).second) {
      return std::unexpected(ConsentRefusal::InvalidRecord);
    }
  }
  return {};
}

ConsentCheck require_consent(const std::vector<ConsentRecord>& records, std::string_view session_id,
                             const std::vector<ConsentParticipant>& participants, ConsentScope scope) {
  // Covers the whole list, so a malformed record of another session or scope also refuses the
  // request.
  if (auto valid = validate_records(records); !valid) return valid;
  if (participants.empty() || participants.size() > kMaxParticipants || !domain::is_canonical_uuid(session_id) ||
      session_id == domain::kNilUuid) {
    return std::unexpected(ConsentRefusal::InvalidRecord);
  }
  // Gives the same answer as the loop below would: the first participant is either invalid or has
  // no grant.
  if (records.empty()) {
    if (auto valid = participants.front().validate(); !valid) return valid;
    return std::unexpected(ConsentRefusal::Missing);
  }
  // Latest decision per participant key for this session and scope.
  std::map<std::string, std::pair<std::int64_t, ConsentDecision>> latest;
  for (const auto& record : records) {
    if (record.scope != scope || record.session_id.value_or("") != session_id) continue;
    auto [it, inserted] = latest.try_emplace(record.participant.key(), record.sequence, record.decision);
    // List order does not matter: with a withdrawal at sequence 7 and a grant at 4, the withdrawal
    // stays whichever comes first.
    if (!inserted && record.sequence > it->second.first) it->second = {record.sequence, record.decision};
  }
  for (const auto& participant : participants) {
    if (auto valid = participant.validate(); !valid) return valid;
    const auto it = latest.find(participant.key());
    // No record at all and a latest decision of withdrawn both count as missing consent.
    if (it == latest.end() || it->second.second != ConsentDecision::Granted) {
      return std::unexpected(ConsentRefusal::Missing);
    }
  }
  return {};
}

ConsentCheck validate_initial_consents(const std::vector<ConsentChange>& changes, std::string_view client_id,
                                       ConsentScope scope) {
  if (changes.empty()) return std::unexpected(ConsentRefusal::Missing);
  if (changes.size() > kMaxInitialConsents || !domain::is_canonical_uuid(client_id) || client_id == domain::kNilUuid) {
    return std::unexpected(ConsentRefusal::InvalidRecord);
  }
  std::set<std::pair<std::string, ConsentScope>> seen;
  bool therapist_grants = false;
  bool client_grants = false;
  for (const auto& change : changes) {
    if (auto valid = change.participant.validate(); !valid) return valid;
    const auto* client = change.participant.as_client();
    const bool is_this_client = client != nullptr && client->client_id == client_id;
    if (!change.participant.is_therapist() && !is_this_client) return std::unexpected(ConsentRefusal::NotParticipant);
    if (change.decision != ConsentDecision::Granted) return std::unexpected(ConsentRefusal::InvalidRecord);
    if (!seen.emplace(change.participant.key(), change.scope).second) {
      return std::unexpected(ConsentRefusal::InvalidRecord);
    }
    // Grants for other scopes are allowed but do not count: if the client grants only voice
    // recognition, a request for recording ends as Missing.
    if (change.scope == scope) (is_this_client ? client_grants : therapist_grants) = true;
  }
  if (!therapist_grants || !client_grants) return std::unexpected(ConsentRefusal::Missing);
  return {};
}

}  // namespace talvorin::domain::consent
