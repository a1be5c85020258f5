// Speech turns and spans in 16 kHz sample positions, and the choice of clean speech of one
// speaker: the embedding windows of a track and the clean-span test of a stored sample.
// Pure; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "domain/voice/voice_error.hpp"

namespace talvorin::domain::voice {

inline constexpr std::uint64_t kMaxSpeakers = 64;
inline constexpr std::size_t kMaxActivities = 500'000;
inline constexpr std::uint32_t kEdgeGuard = 1'280;  // 80 ms kept away from turn edges
inline constexpr std::uint32_t kShortestWindow = 48'000;
inline constexpr std::uint32_t kLongestWindow = 128'000;
inline constexpr std::size_t kMaxWindows = 3;

// One speech turn: `speaker` below 64, samples [start, end).
struct VoiceActivity {
  std::uint64_t speaker = 0;
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  friend bool operator==(const VoiceActivity&, const VoiceActivity&) = default;
};

struct VoiceSpan {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::uint32_t length() const { return end - start; }
  friend bool operator==(const VoiceSpan&, const VoiceSpan&) = default;
};

// Sorted, with overlapping or touching spans joined.
std::vector<VoiceSpan> merge(std::vector<VoiceSpan> spans);

// Up to three windows of 48,000 to 128,000 samples in speech of `speaker` alone, in order.
std::expected<std::vector<VoiceSpan>, VoiceError> select_windows(std::uint64_t speaker,
                                                                 std::span<const VoiceActivity> activities,
                                                                 std::uint32_t total_samples);

// Whether [start, end), padded by 80 ms each side, lies in speech of `speaker` alone.
std::expected<bool, VoiceError> contains_clean_span(std::uint64_t speaker, std::span<const VoiceActivity> activities,
                                                    std::uint32_t start, std::uint32_t end,
                                                    std::uint32_t total_samples);

}  // namespace talvorin::domain::voice
