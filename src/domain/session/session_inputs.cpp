/*
 * Decodes the page's session and job requests and checks the ones that create sessions. from_json
 * proves that fields are present and well typed, while validate checks ids, dates and consents and
 * returns a separate validated record. Creating a session from audio also needs consents for both
 * analysis and recording, tested against the validated client id.
 */
#include "domain/session/session_inputs.hpp"

#include <chrono>
#include <cstdio>

#include "domain/consent/consent_rules.hpp"
#include "domain/json_fields.hpp"
#include "domain/text_checks.hpp"

namespace talvorin::domain::session {

Result<std::string> validate_iso_date(std::string_view input) {
  const auto refuse = [] {
    return std::unexpected(WorkspaceError::validation("Session date must be formatted as YYYY-MM-DD."));
  };
  const std::string_view text = domain::trim(input);
  // Length and dashes are checked first so that the fixed offsets below stay inside the text.
  // "2024-1-5" has 8 characters and is refused here.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return refuse();
  int parts[3] = {0, 0, 0};
  const std::size_t starts[3] = {0, 5, 8};
  const std::size_t lengths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < lengths[i]; ++k) {
      const char c = text[starts[i] + k];
      // Testing each character refuses signs and inner spaces, which a general number parser might
      // accept.
      if (c < '0' || c > '9') return refuse();
      // Builds the number digit by digit: "2024" goes 2, 20, 202, 2024.
      parts[i] = parts[i] * 10 + (c - '0');
    }
  }
  const std::chrono::year_month_day date{std::chrono::year{parts[0]},
                                         std::chrono::month{static_cast<unsigned>(parts[1])},
                                         std::chrono::day{static_cast<unsigned>(parts[2])}};
  // Digits alone do not make a date: month 13, day 0 and 2023-02-29 are refused here, while
  // 2024-02-29 passes because 2024 is a leap year.
  if (!date.ok()) return refuse();
  char buffer[16];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", parts[0], parts[1], parts[2]);
  return std::string(buffer);
}

Result<SessionIdInput> SessionIdInput::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {}, UnknownKeys::Ignore));
  // Only the presence and type of `id` are settled here; its format is not checked.
  return SessionIdInput{TRY(required_string(value, "id"))};
}

Result<JobIdInput> JobIdInput::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {}, UnknownKeys::Ignore));
  return JobIdInput{TRY(required_string(value, "id"))};
}

Result<EndTranscriptEditInput> EndTranscriptEditInput::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"leaseId"}, UnknownKeys::Refuse));
  return EndTranscriptEditInput{TRY(required_string(value, "leaseId"))};
}

Result<SessionType> session_type_from_json(const nlohmann::json& object, std::string_view key) {
  const std::string word = TRY(domain::required_string(object, key));
  if (auto found = kSessionTypeWords.find(word)) return *found;
  // An unknown word fails while decoding, so validate can copy the type without checking it again.
  return std::unexpected(domain::decode_error("unknown session type `" + word + "`"));
}

Result<CreateNotesSessionInput> CreateNotesSessionInput::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"clientId", "type", "date"}, UnknownKeys::Refuse));
  std::string client_id = TRY(required_string(value, "clientId"));
  const SessionType type = TRY(session_type_from_json(value, "type"));
  std::string date = TRY(required_string(value, "date"));
  return CreateNotesSessionInput{std::move(client_id), type, std::move(date)};
}

Result<ValidatedNotesSession> CreateNotesSessionInput::validate() const {
  ValidatedNotesSession out;
  out.client_id = TRY(domain::validate_uuid_id(client_id, "Client ID"));
  out.type = type;
  out.date = TRY(validate_iso_date(date));
  return out;
}

Result<CreateSessionInput> CreateSessionInput::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"clientId", "audioToken", "type", "date", "consents"}, UnknownKeys::Refuse));
  CreateSessionInput input;
  input.client_id = TRY(required_string(value, "clientId"));
  input.audio_token = TRY(required_string(value, "audioToken"));
  input.type = TRY(session_type_from_json(value, "type"));
  input.date = TRY(required_string(value, "date"));
  input.consents = TRY(consent::changes_from_json(value, "consents"));
  return input;
}

Result<ValidatedCreateSession> CreateSessionInput::validate() const {
  constexpr std::string_view kAnalysisConsent = "Record consent for transcription and analysis first.";
  // No consents and too many consents give the same conflict as a missing analysis consent.
  if (consents.empty() || consents.size() > consent::kMaxInitialConsents) {
    return std::unexpected(WorkspaceError::conflict(std::string(kAnalysisConsent)));
  }
  // The client id comes before the consent checks because they compare against its validated form.
  // Its own error is replaced by a sentence the page can show about choosing a client.
  auto client = domain::validate_uuid_id(client_id, "Client ID");
  if (!client) return std::unexpected(WorkspaceError::validation("Choose an existing client."));
  // Analysis is tested before recording, so when both consents are missing the analysis sentence
  // is the one returned.
  if (!consent::initial_consents_granted(consents, *client, consent::ConsentScope::TranscriptionAndAnalysis)) {
    return std::unexpected(WorkspaceError::conflict(std::string(kAnalysisConsent)));
  }
  if (!consent::initial_consents_granted(consents, *client, consent::ConsentScope::Recording)) {
    return std::unexpected(WorkspaceError::conflict("Record consent for the recording first."));
  }
  ValidatedCreateSession out;
  // Moves the id out of `client`, so any check that needs it has to stay above this line.
  out.client_id = std::move(*client);
  out.audio_token = TRY(domain::validate_uuid_id(audio_token, "Audio token"));
  out.type = type;
  out.date = TRY(validate_iso_date(date));
  out.consents = consents;
  return out;
}

}  // namespace talvorin::domain::session
