#include "domain/voice/records.hpp"

#include "core/base/try.hpp"

namespace talvorin::domain::voice {

std::string_view as_str(VoiceSetupState state) {
  switch (state) {
    case VoiceSetupState::Required:
      return "required";
    case VoiceSetupState::Skipped:
      return "skipped";
    case VoiceSetupState::Enrolled:
      return "enrolled";
  }
  return "required";
}

nlohmann::ordered_json VoiceSettings::to_json() const {
  nlohmann::ordered_json out;
  out["revision"] = revision;
  out["clientVoiceRecognition"] = client_voice_recognition;
  out["therapist"] = as_str(therapist);
  out["therapistRevision"] = therapist_revision ? nlohmann::ordered_json(*therapist_revision) : nullptr;
  out["therapistSamples"] = therapist_samples;
  return out;
}

nlohmann::ordered_json ClientVoiceStatus::to_json() const {
  nlohmann::ordered_json out;
  out["profileRevision"] = profile_revision ? nlohmann::ordered_json(*profile_revision) : nullptr;
  out["samples"] = samples;
  out["recognised"] = recognised;
  return out;
}

domain::Decoded<SaveVoiceSettingsInput> SaveVoiceSettingsInput::from_json(const nlohmann::json& value) {
  auto fields = TRY(domain::FieldReader::open(value, {{"expectedRevision"}, {"clientVoiceRecognition"}}));
  SaveVoiceSettingsInput input;
  input.expected_revision = TRY(fields.uint64("expectedRevision"));
  input.client_voice_recognition = TRY(fields.boolean("clientVoiceRecognition"));
  return input;
}

domain::Decoded<ForgetVoiceInput> ForgetVoiceInput::from_json(const nlohmann::json& value) {
  auto fields = TRY(domain::FieldReader::open(value, {{"clientId", true}, {"expectedProfileRevision"}}));
  ForgetVoiceInput input;
  if (auto text = TRY(fields.optional_string("clientId"))) {
    auto id = Uuid::parse(*text);
    if (!id) return std::unexpected(domain::DecodeError("invalid value: string \"" + *text + "\", expected a UUID"));
    input.client_id = *id;
  }
  input.expected_profile_revision = TRY(fields.uint64("expectedProfileRevision"));
  return input;
}

}  // namespace talvorin::domain::voice
