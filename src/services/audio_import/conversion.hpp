// The conversion of a chosen audio file into the stored form: decoded and mixed to mono,
// brought to the encoder's rate, encoded to AAC through an AudioEncoder whose packets reach the
// caller's sink, with a waveform overview, progress, and optionally a 16 kHz 16-bit copy kept
// for the transcription that follows. Runs on the calling thread and blocks; one call is one
// conversion and everything it holds is released (the 16 kHz copy wiped) when it fails.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/audio/probe.hpp"
#include "ondevice/encoders/audio_encoder.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::services::audio_import {

inline constexpr std::uint32_t kStoredRate = 48'000;
inline constexpr std::uint32_t kAnalysisRate = 16'000;
inline constexpr std::size_t kRetainedChunk = 16'384;

struct ConvertOptions {
  // Encode at the source's own rate (the encoder takes it); otherwise resample to 48 kHz.
  std::optional<std::uint32_t> native_rate;
  std::stop_token cancel;
  bool retain_pcm = false;
};

// 16 kHz samples for transcription, overwritten with zeros before their memory goes.
class RetainedChunks {
 public:
  RetainedChunks() = default;
  RetainedChunks(RetainedChunks&&) noexcept = default;
  RetainedChunks& operator=(RetainedChunks&& other) noexcept;
  ~RetainedChunks() { wipe(); }
  void wipe();
  std::vector<std::vector<std::int16_t>> chunks;
};

struct ConvertedAudio {
  std::vector<float> peaks;  // 100 values in 0..1
  std::uint64_t encoded_frames = 0;
  std::uint32_t sample_rate = kStoredRate;
  RetainedChunks retained;
};

using Progress = std::function<void(std::uint8_t)>;
using Checkpoint = std::function<Status()>;

Result<ConvertedAudio> convert_stream(const core::audio::probe::ProbedAudio& probed,
                                      const core::audio::probe::SourceFile& file,
                                      ondevice::encoders::AudioEncoder& encoder, const Progress& progress,
                                      const ConvertOptions& options, const Checkpoint& checkpoint,
                                      const ondevice::encoders::AacSink& sink);

}  // namespace talvorin::services::audio_import
