/*
 * Converts consent participants, changes and records to JSON, reads participants and changes back,
 * and checks ids. Reading and checking are separate steps: from_json refuses wrong shapes, unknown
 * words and non-UUID client ids, but the form of a guest's speaker id is tested only by
 * validate(). Stored text goes through the parse_stored functions and page JSON through
 * ConsentChange::from_json, because scopes are spelled differently in the two places.
 */
#include "domain/consent/consent_record.hpp"

#include "domain/json_fields.hpp"
#include "domain/text_checks.hpp"

namespace talvorin::domain::consent {

inline constexpr std::size_t kMaxGuestSpeakerIdChars = 64;

// An unknown word becomes a vault error, not the decode error used for page input, and no default
// decision takes its place.
Result<ConsentDecision> parse_stored_decision(std::string_view stored) {
  if (auto found = kConsentDecisionWords.find(stored)) return *found;
  return std::unexpected(WorkspaceError::vault("Stored consent decision is invalid."));
}

// Matches the stored spelling only: "transcription_and_analysis" is found, while the JSON spelling
// "transcriptionAndAnalysis" is an error.
Result<ConsentScope> parse_stored_scope(std::string_view stored) {
  if (auto found = kConsentScopeStored.find(stored)) return *found;
  return std::unexpected(WorkspaceError::vault("Stored consent scope is invalid."));
}

std::string_view ConsentParticipant::role() const {
  if (std::holds_alternative<ClientParticipant>(who)) return "client";
  if (std::holds_alternative<GuestParticipant>(who)) return "guest";
  return "therapist";
}

// The consent rules compare participants by this text. The prefix keeps kinds apart: a guest whose
// speaker id is "therapist" gets "guest:therapist", so it cannot stand in for the therapist.
std::string ConsentParticipant::key() const {
  if (const auto* client = std::get_if<ClientParticipant>(&who)) return "client:" + client->client_id;
  if (const auto* guest = std::get_if<GuestParticipant>(&who)) return "guest:" + guest->speaker_id;
  return "therapist";
}

std::expected<void, ConsentRefusal> ConsentParticipant::validate() const {
  if (const auto* client = std::get_if<ClientParticipant>(&who)) {
    // The nil UUID is well formed, so it needs its own test.
    if (!domain::is_canonical_uuid(client->client_id) || client->client_id == domain::kNilUuid) {
      return std::unexpected(ConsentRefusal::InvalidRecord);
    }
  }
  if (const auto* guest = std::get_if<GuestParticipant>(&who)) {
    auto cleaned = domain::clean_single_line(guest->speaker_id, kMaxGuestSpeakerIdChars, "Speaker ID");
    // Cleaning serves as a test here, not a correction: an id that cleaning would change is
    // refused, so key() uses exactly the text that was checked.
    if (!cleaned || cleaned->empty() || *cleaned != guest->speaker_id)
      return std::unexpected(ConsentRefusal::InvalidRecord);
  }
  return {};
}

nlohmann::ordered_json ConsentParticipant::to_json() const {
  nlohmann::ordered_json out;
  if (const auto* client = std::get_if<ClientParticipant>(&who)) {
    out["kind"] = "client";
    out["clientId"] = client->client_id;
  } else if (const auto* guest = std::get_if<GuestParticipant>(&who)) {
    out["kind"] = "guest";
    out["speakerId"] = guest->speaker_id;
  } else {
    out["kind"] = "therapist";
  }
  return out;
}

Result<ConsentParticipant> ConsentParticipant::from_json(const nlohmann::json& value) {
  // The kind is not known yet, so this pass admits the keys of all three kinds. Each branch then
  // repeats the check with its own keys, which is what refuses a therapist carrying a `clientId`.
  TRY_VOID(require_object(value, {"kind", "clientId", "speakerId"}, UnknownKeys::Refuse));
  const std::string kind = TRY(required_string(value, "kind"));
  if (kind == "therapist") {
    TRY_VOID(require_object(value, {"kind"}, UnknownKeys::Refuse));
    return therapist();
  }
  if (kind == "client") {
    TRY_VOID(require_object(value, {"kind", "clientId"}, UnknownKeys::Refuse));
    const std::string raw = TRY(required_string(value, "clientId"));
    auto canonical = domain::validate_uuid_id(raw, "Client ID");
    if (!canonical) return std::unexpected(decode_error("invalid UUID in `clientId`"));
    return client(std::move(*canonical));
  }
  if (kind == "guest") {
    TRY_VOID(require_object(value, {"kind", "speakerId"}, UnknownKeys::Refuse));
    return guest(TRY(required_string(value, "speakerId")));
  }
  return std::unexpected(decode_error("unknown participant kind `" + kind + "`"));
}

nlohmann::ordered_json ConsentChange::to_json() const {
  nlohmann::ordered_json out;
  out["participant"] = participant.to_json();
  out["scope"] = as_json_word(scope);
  out["decision"] = as_str(decision);
  return out;
}

Result<ConsentChange> ConsentChange::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"participant", "scope", "decision"}, UnknownKeys::Refuse));
  // Starts out as a therapist's grant for recording; every path below either overwrites all three
  // fields or returns an error, so those defaults never reach the caller.
  ConsentChange change;
  change.participant = TRY(ConsentParticipant::from_json(*TRY(required(value, "participant"))));
  const std::string scope = TRY(required_string(value, "scope"));
  const auto parsed_scope = kConsentScopeJson.find(scope);
  if (!parsed_scope) return std::unexpected(decode_error("unknown consent scope `" + scope + "`"));
  change.scope = *parsed_scope;
  const std::string decision = TRY(required_string(value, "decision"));
  const auto parsed_decision = kConsentDecisionWords.find(decision);
  if (!parsed_decision) return std::unexpected(decode_error("unknown consent decision `" + decision + "`"));
  change.decision = *parsed_decision;
  return change;
}

// One bad item fails the whole list. An empty array is accepted and gives an empty vector.
Result<std::vector<ConsentChange>> changes_from_json(const nlohmann::json& object, std::string_view key) {
  std::vector<ConsentChange> changes;
  for (const auto& item : *TRY(domain::required_array(object, key))) {
    changes.push_back(TRY(ConsentChange::from_json(item)));
  }
  return changes;
}

std::expected<void, ConsentRefusal> ConsentRecord::validate() const {
  // A record without a session is valid; a session id that is present must be canonical and not
  // nil.
  const bool bad_session = session_id && (!domain::is_canonical_uuid(*session_id) || *session_id == domain::kNilUuid);
  if (sequence < 1 || !domain::is_canonical_uuid(id) || id == domain::kNilUuid || bad_session || at_ms < 0) {
    return std::unexpected(ConsentRefusal::InvalidRecord);
  }
  return participant.validate();
}

nlohmann::ordered_json ConsentRecord::to_json() const {
  nlohmann::ordered_json out;
  out["sequence"] = sequence;
  out["id"] = id;
  // A missing session is written as null, so the key is present in every record.
  out["sessionId"] = session_id ? nlohmann::ordered_json(*session_id) : nlohmann::ordered_json(nullptr);
  out["participant"] = participant.to_json();
  out["scope"] = as_json_word(scope);
  out["decision"] = as_str(decision);
  out["atMs"] = at_ms;
  return out;
}

nlohmann::ordered_json SessionConsent::to_json() const {
  nlohmann::ordered_json out;
  out["sessionId"] = session_id;
  out["revision"] = revision;
  // Created explicitly as an array so that an empty list is written as [] and not as null.
  auto people = nlohmann::ordered_json::array();
  for (const auto& p : participants) people.push_back(p.to_json());
  out["participants"] = std::move(people);
  auto list = nlohmann::ordered_json::array();
  for (const auto& r : records) list.push_back(r.to_json());
  out["records"] = std::move(list);
  return out;
}

}  // namespace talvorin::domain::consent
