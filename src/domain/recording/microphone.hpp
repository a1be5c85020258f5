// Input devices as the page and the capture worker exchange them, and the microphone
// permission states.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "domain/word_table.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::recording {

struct Microphone {
  std::string id;
  std::string name;
  bool is_default = false;
  // A monitor of an output: shown to explain why there is nothing to record from, never chosen.
  bool monitor = false;

  friend bool operator==(const Microphone&, const Microphone&) = default;
  // `monitor` is written only when set.
  nlohmann::ordered_json to_json() const;
  // Exactly `id`, `name` and `isDefault`.
  static Result<Microphone> from_json(const nlohmann::json& value);
};

enum class MicrophoneAccessStatus { NotDetermined, Denied, Restricted, Authorized };
inline constexpr auto kMicrophoneAccessWords = make_word_table<MicrophoneAccessStatus>(
    std::pair{MicrophoneAccessStatus::NotDetermined, "notDetermined"},
    std::pair{MicrophoneAccessStatus::Denied, "denied"}, std::pair{MicrophoneAccessStatus::Restricted, "restricted"},
    std::pair{MicrophoneAccessStatus::Authorized, "authorized"});
constexpr std::string_view as_str(MicrophoneAccessStatus status) { return kMicrophoneAccessWords.word(status); }
Result<MicrophoneAccessStatus> microphone_access_from_json(const nlohmann::json& value);

}  // namespace talvorin::domain::recording
