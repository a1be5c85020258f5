// The voice records that cross to the page: the clinician's setup state, the voice settings,
// and a client's voice status. Plain values; the readers are strict (every key known, each
// of its JSON type).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"
#include "domain/uuid.hpp"

namespace talvorin::domain::voice {

enum class VoiceSetupState { Required, Skipped, Enrolled };
std::string_view as_str(VoiceSetupState state);

struct VoiceSettings {
  std::int64_t revision = 1;
  bool client_voice_recognition = true;
  VoiceSetupState therapist = VoiceSetupState::Required;
  std::optional<std::int64_t> therapist_revision;
  std::uint8_t therapist_samples = 0;
  nlohmann::ordered_json to_json() const;
};

struct ClientVoiceStatus {
  std::optional<std::int64_t> profile_revision;
  std::uint8_t samples = 0;
  bool recognised = false;
  nlohmann::ordered_json to_json() const;
  friend bool operator==(const ClientVoiceStatus&, const ClientVoiceStatus&) = default;
};

}  // namespace talvorin::domain::voice
