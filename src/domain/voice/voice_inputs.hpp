// The input records of the voice commands: the session voice review's answers, a voice
// enrollment's steps, the voice settings and forgetting a voice. Plain values; the readers are
// strict (every key known, each of its type).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"
#include "domain/uuid.hpp"
#include "domain/voice/session_version.hpp"
#include "domain/voice/session_view.hpp"

namespace talvorin::domain::voice {

struct ConfirmClientVoiceInput {
  VoiceSessionVersion version;
  std::string speaker_id;
  bool consent_granted = false;
  std::uint64_t expected_consent_sequence = 0;
  static domain::Decoded<ConfirmClientVoiceInput> from_json(const nlohmann::json& value);
};

struct DismissClientVoiceInput {
  VoiceSessionVersion version;
  bool never_for_client = false;
  static domain::Decoded<DismissClientVoiceInput> from_json(const nlohmann::json& value);
};

struct ReviewVoiceSpeakerRow {
  std::string speaker_id;
  VoicePersonChoice person = VoicePersonChoice::SomeoneElse;
  std::optional<std::string> merge_into;
};

struct ReviewVoiceSpeakersInput {
  VoiceSessionVersion version;
  std::vector<ReviewVoiceSpeakerRow> rows;
  static domain::Decoded<ReviewVoiceSpeakersInput> from_json(const nlohmann::json& value);
};

struct EnrollmentInput {
  std::string enrollment_id;
  static domain::Decoded<EnrollmentInput> from_json(const nlohmann::json& value);
};

struct EnrollmentClipInput {
  std::string enrollment_id;
  std::uint8_t clip_index = 0;
  static domain::Decoded<EnrollmentClipInput> from_json(const nlohmann::json& value);
};

struct EnrollmentCaptureInput {
  std::string enrollment_id;
  std::string generation;
  static domain::Decoded<EnrollmentCaptureInput> from_json(const nlohmann::json& value);
};

struct SaveVoiceSettingsInput {
  std::uint64_t expected_revision = 0;
  bool client_voice_recognition = true;
  static domain::Decoded<SaveVoiceSettingsInput> from_json(const nlohmann::json& value);
};

struct ForgetVoiceInput {
  std::optional<Uuid> client_id;  // none: the clinician's own voice
  std::uint64_t expected_profile_revision = 0;
  static domain::Decoded<ForgetVoiceInput> from_json(const nlohmann::json& value);
};

}  // namespace talvorin::domain::voice
