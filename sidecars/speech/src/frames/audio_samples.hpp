// Raw audio payloads (pcm16 or float32, little-endian, no header) converted to float samples.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "frames/result.hpp"
#include "frames/wire.hpp"

namespace speech::frames {

inline constexpr std::int64_t kMaxChunkSamples = 262144;

// Fills `destination` (exactly `count` samples) from the payload.
Status copy_audio_samples(std::span<const std::uint8_t> payload, std::int64_t count, SampleFormat,
                          std::span<float> destination);

// Appends `count` converted samples; on any failure `samples` is exactly as before.
Status append_audio_samples(std::span<const std::uint8_t> payload, std::int64_t count, SampleFormat,
                            std::vector<float>& samples);

}  // namespace speech::frames
