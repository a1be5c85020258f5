// Why a voice vector, window, sample or profile was refused, or why recognition cannot run.
// A plain value with a fixed sentence per member; callers turn it into their own
// WorkspaceError. Constant data, safe from any thread.
#pragma once

#include <array>
#include <string_view>

namespace talvorin::domain::voice {

enum class VoiceError { InvalidVector, InvalidSample, InvalidProfile, CalibrationRequired };

constexpr std::string_view message(VoiceError error) {
  constexpr std::array<std::string_view, 4> kSentences{
      "The voice representation is invalid.",
      "Choose clean voice samples before continuing.",
      "This voice profile is invalid.",
      "Voice recognition needs a verified calibration before suggesting names.",
  };
  return kSentences[static_cast<std::size_t>(error)];
}

constexpr std::string_view name(VoiceError error) {
  constexpr std::array<std::string_view, 4> kNames{"InvalidVector", "InvalidSample", "InvalidProfile",
                                                   "CalibrationRequired"};
  return kNames[static_cast<std::size_t>(error)];
}

}  // namespace talvorin::domain::voice
