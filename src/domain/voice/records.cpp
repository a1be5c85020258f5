/*
 * Writes the voice settings and a client's voice status as JSON objects whose keys keep the order
 * of insertion, with the setup state as a fixed word.
 */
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
  // Reached only by a value outside the enum, which then reads as not yet set up.
  return "required";
}

nlohmann::ordered_json VoiceSettings::to_json() const {
  nlohmann::ordered_json out;
  out["revision"] = revision;
  out["clientVoiceRecognition"] = client_voice_recognition;
  out["therapist"] = as_str(therapist);
  // The key is written even without a revision, as null, so the object's shape stays the same.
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

}  // namespace talvorin::domain::voice
