// The page's view of stored audio: a 16-bit mono WAV (44-byte header, then the frames), cut
// into byte ranges for the media scheme; the Range header's reading; the 100-value waveform
// overview; and the seek block a decode must start at for a frame. Pure functions.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::core::audio::playback {

inline constexpr std::uint64_t kWavHeaderBytes = 44;
inline constexpr std::uint64_t kMaxRangeBytes = 1'048'576;
inline constexpr std::uint64_t kMaxReadFrames = 524'289;

WorkspaceError range_unavailable();  // "This playback range is unavailable."

Result<std::array<std::uint8_t, kWavHeaderBytes>> wav_header(std::uint32_t sample_rate, std::uint64_t frames);
// (first, last) inclusive, at most 1 MiB; no header means from byte 0.
Result<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::optional<std::string_view> header,
                                                           std::uint64_t length);
// 100 display peaks from per-second peaks; each covers at least one second.
std::vector<float> waveform_peaks(std::span<const float> per_second);
// 16-bit sample of a float, rounded half away from zero and limited.
std::int16_t pcm16(float value);

struct SeekOrigin {
  std::uint32_t byte_offset = 0;
  std::uint64_t origin_frame = 0;  // stream frame (priming included) at that offset
};
// The index entry at least 8,192 frames before `pcm_frame` (an output frame).
Result<SeekOrigin> seek_origin_validated(std::span<const std::uint32_t> offsets, std::uint64_t pcm_frame,
                                         std::uint32_t encoder_delay);

}  // namespace talvorin::core::audio::playback
