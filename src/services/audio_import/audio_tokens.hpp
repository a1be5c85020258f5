// AudioTokenManager: the page never sees file paths. A probed file is kept here under a random
// token that the page names when it creates the session; a token is redeemed once, expires
// 1,800 s after it was issued and is forgotten when the workspace locks or signs out.
// Thread-safe: one mutex over the map, held only for one map operation.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "core/audio/probed_audio.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::services::audio_import {

inline constexpr std::chrono::seconds kTokenLifetime{1'800};
inline constexpr const char* kSelectionExpired = "This audio selection has expired. Choose the audio file again.";

struct PickedAudioInfo {
  std::string token;
  std::string name;
  std::uint64_t size_bytes = 0;
  std::uint32_t duration_seconds = 0;
  nlohmann::ordered_json to_json() const;
};

class AudioTokenManager {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit AudioTokenManager(Clock clock = [] { return std::chrono::steady_clock::now(); });

  PickedAudioInfo issue(core::audio::probe::ProbedAudio probed);
  Result<core::audio::probe::ProbedAudio> redeem(const std::string& token);
  void clear();
  std::size_t outstanding() const;

 private:
  struct Picked {
    core::audio::probe::ProbedAudio probed;
    std::chrono::steady_clock::time_point issued_at;
  };
  bool expired(const Picked& picked, std::chrono::steady_clock::time_point now) const {
    return now - picked.issued_at > kTokenLifetime;
  }

  Clock clock_;
  mutable std::mutex mutex_;
  std::map<std::string, Picked> entries_;
};

}  // namespace talvorin::services::audio_import
