// Consent of a session's participants: who (therapist, the client, a guest speaker),
// for what scope, granted or withdrawn, as changes from the page and as stored records.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/consent/consent_refusal.hpp"
#include "domain/word_table.hpp"

namespace talvorin::domain::consent {

enum class ConsentDecision { Granted, Withdrawn };
// One table serves both directions, word() for writing and find() for reading. Decisions use the
// same words in stored text and in JSON, so they need no second table.
inline constexpr auto kConsentDecisionWords = make_word_table<ConsentDecision>(
    std::pair{ConsentDecision::Granted, "granted"}, std::pair{ConsentDecision::Withdrawn, "withdrawn"});
constexpr std::string_view as_str(ConsentDecision decision) { return kConsentDecisionWords.word(decision); }
Result<ConsentDecision> parse_stored_decision(std::string_view stored);

// Transcription and mood analysis require `TranscriptionAndAnalysis`.
enum class ConsentScope { Recording, TranscriptionAndAnalysis, VoiceRecognition };
// Changing a word here makes parse_stored_scope refuse values saved with the old word.
inline constexpr auto kConsentScopeStored =
    make_word_table<ConsentScope>(std::pair{ConsentScope::Recording, "recording"},
                                  std::pair{ConsentScope::TranscriptionAndAnalysis, "transcription_and_analysis"},
                                  std::pair{ConsentScope::VoiceRecognition, "voice_recognition"});
// Only "recording" matches the stored spelling; the other two scopes differ. A mix-up of the two
// tables therefore goes unnoticed when only recording is tried.
inline constexpr auto kConsentScopeJson =
    make_word_table<ConsentScope>(std::pair{ConsentScope::Recording, "recording"},
                                  std::pair{ConsentScope::TranscriptionAndAnalysis, "transcriptionAndAnalysis"},
                                  std::pair{ConsentScope::VoiceRecognition, "voiceRecognition"});
// The scope as the clinician reads it, on the consent checklist and in the activity log.
inline constexpr auto kConsentScopeWords =
    make_word_table<ConsentScope>(std::pair{ConsentScope::Recording, "Recording"},
                                  std::pair{ConsentScope::TranscriptionAndAnalysis, "Transcription and analysis"},
                                  std::pair{ConsentScope::VoiceRecognition, "Voice recognition"});
constexpr std::string_view as_stored(ConsentScope scope) { return kConsentScopeStored.word(scope); }
constexpr std::string_view as_words(ConsentScope scope) { return kConsentScopeWords.word(scope); }
constexpr std::string_view as_json_word(ConsentScope scope) { return kConsentScopeJson.word(scope); }
Result<ConsentScope> parse_stored_scope(std::string_view stored);

// Holds no id, so any two therapist values compare equal and share one key.
struct TherapistParticipant {
  friend bool operator==(const TherapistParticipant&, const TherapistParticipant&) = default;
};
struct ClientParticipant {
  std::string client_id;  // canonical lower-case hyphenated UUID
  friend bool operator==(const ClientParticipant&, const ClientParticipant&) = default;
};
// The speaker id is kept as given; its length and form are checked by
// ConsentParticipant::validate().
struct GuestParticipant {
  std::string speaker_id;
  friend bool operator==(const GuestParticipant&, const GuestParticipant&) = default;
};

// Exactly one kind of participant at a time. A default-constructed value is the therapist, because
// that is the variant's first alternative; reordering the alternatives would change this default.
struct ConsentParticipant {
  std::variant<TherapistParticipant, ClientParticipant, GuestParticipant> who;

  // These three factories check nothing, so an id from outside must still pass validate().
  static ConsentParticipant therapist() { return {TherapistParticipant{}}; }
  static ConsentParticipant client(std::string id) { return {ClientParticipant{std::move(id)}}; }
  static ConsentParticipant guest(std::string id) { return {GuestParticipant{std::move(id)}}; }

  bool is_therapist() const { return std::holds_alternative<TherapistParticipant>(who); }
  // "therapist", "client" or "guest": whose consent it is, without naming them.
  std::string_view role() const;
  // Null for the therapist and for guests. The pointer refers into this object, so it must not
  // outlive it or a change of `who`.
  const ClientParticipant* as_client() const { return std::get_if<ClientParticipant>(&who); }

  // "therapist", "client:<uuid>" or "guest:<speaker id>".
  std::string key() const;
  // A client must have a non-nil canonical UUID; a guest a clean single-line speaker id.
  std::expected<void, ConsentRefusal> validate() const;

  nlohmann::ordered_json to_json() const;
  // Accepts only the keys that belong to the given kind. A client id comes back in canonical form,
  // while a guest's speaker id is returned unchecked.
  static Result<ConsentParticipant> from_json(const nlohmann::json& value);

  friend bool operator==(const ConsentParticipant&, const ConsentParticipant&) = default;
};

// One decision by one participant for one scope. The defaults describe a grant, so code that
// builds a change by hand must set the decision itself when it means a withdrawal.
struct ConsentChange {
  ConsentParticipant participant;
  ConsentScope scope = ConsentScope::Recording;
  ConsentDecision decision = ConsentDecision::Granted;

  nlohmann::ordered_json to_json() const;
  static Result<ConsentChange> from_json(const nlohmann::json& value);
  friend bool operator==(const ConsentChange&, const ConsentChange&) = default;
};

// Reads the array under `key` in order and stops at the first item that fails.
Result<std::vector<ConsentChange>> changes_from_json(const nlohmann::json& value, std::string_view key);

// One recorded decision. A later decision is a further record with a larger sequence, and
// require_consent picks the one that counts by sequence, not by time.
struct ConsentRecord {
  // Must be at least 1, so a record left at the default 0 fails validate().
  std::int64_t sequence = 0;
  std::string id;
  // May be absent; when present it must be a non-nil canonical UUID.
  std::optional<std::string> session_id;
  ConsentParticipant participant;
  ConsentScope scope = ConsentScope::Recording;
  ConsentDecision decision = ConsentDecision::Granted;
  // Zero is accepted and negative values are refused.
  std::int64_t at_ms = 0;

  std::expected<void, ConsentRefusal> validate() const;
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const ConsentRecord&, const ConsentRecord&) = default;
};

// A session's participants and consent records together with a revision number. It is only written
// to JSON, and its to_json() does not validate the entries.
struct SessionConsent {
  std::string session_id;
  std::uint64_t revision = 0;
  std::vector<ConsentParticipant> participants;
  std::vector<ConsentRecord> records;

  nlohmann::ordered_json to_json() const;
};

}  // namespace talvorin::domain::consent
