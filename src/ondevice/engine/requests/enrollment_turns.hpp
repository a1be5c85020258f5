// The check of an enrollment passage's speaker turns: every turn must lie inside the prompt
// that was played; usable turns become sample spans at 16 kHz. Pure.
#pragma once

#include <cstdint>
#include <vector>

#include "ondevice/worker_codec/protocol_error.hpp"
#include "ondevice/worker_codec/transcription.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

inline constexpr std::uint64_t kMaxEnrollmentPromptSamples = 480'000;
inline constexpr std::size_t kMaxEnrollmentTurns = 24'000;

// One span of speech in a prompt: channel, first sample and end sample (exclusive).
struct VoiceActivity {
  std::uint64_t channel = 0;
  std::uint32_t first_sample = 0;
  std::uint32_t end_sample = 0;

  friend bool operator==(const VoiceActivity&, const VoiceActivity&) = default;
};

worker_codec::ProtocolResult<std::vector<VoiceActivity>> checked_turns(std::vector<worker_codec::SpeakerTurn> turns,
                                                                       std::uint64_t prompt_samples);

}  // namespace requests
}  // namespace talvorin::ondevice::engine
