/*
 * Reads and checks the request that starts a mood analysis: from_json settles the keys and types,
 * then validate turns the raw strings into a ValidatedMoodStart, stopping at the first failure.
 */
#include "domain/mood/mood_inputs.hpp"

#include "domain/json_fields.hpp"
#include "domain/text_checks.hpp"

namespace talvorin::domain::mood {

Result<StartMoodAnalysisInput> StartMoodAnalysisInput::from_json(const nlohmann::json& value) {
  TRY_VOID(require_object(value, {"sessionId", "speakerId"}, UnknownKeys::Refuse));
  std::string session_id = TRY(required_string(value, "sessionId"));
  std::string speaker_id = TRY(required_string(value, "speakerId"));
  return StartMoodAnalysisInput{std::move(session_id), std::move(speaker_id)};
}

Result<ValidatedMoodStart> StartMoodAnalysisInput::validate() const {
  ValidatedMoodStart out;
  out.session_id = TRY(domain::validate_uuid_id(session_id, "Session ID"));
  out.speaker_id = TRY(domain::clean_single_line(speaker_id, 64, "Speaker ID"));
  // Looks at the cleaned text, not the raw input, so it judges what the result would carry.
  if (out.speaker_id.empty()) return std::unexpected(WorkspaceError::validation("Choose a speaker to analyse."));
  return out;
}

}  // namespace talvorin::domain::mood
