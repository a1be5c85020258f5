// Decoding of stored audio (ADTS AAC) from a media source: the waveform overview that makes a
// stream playable, and the 16 kHz mono stream a final transcription sends to the engine.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "audio/media_source.hpp"
#include "ipc/workspace_error.hpp"

namespace talvorin::audio::playback {

inline constexpr std::size_t kOverviewPeaks = 100;
inline constexpr std::uint32_t kSpeechSampleRate = 16'000;
inline constexpr std::size_t kDecodedBlockSamples = 160'000;

struct AudioOverview {
  std::vector<float> peaks;  // 100 values in 0.0..1.0, one per hundredth of the audio
  std::uint64_t frames = 0;
  std::uint32_t sample_rate = 0;
};

class NativePcm {
 public:
  // Probes and opens the stream; the first `encoder_delay_frames` decoded frames are priming.
  static Result<NativePcm> open_stored(std::unique_ptr<MediaSource> source, std::uint32_t encoder_delay_frames);
  NativePcm(NativePcm&&) noexcept;
  NativePcm& operator=(NativePcm&&) noexcept;
  ~NativePcm();

  // Decodes the whole stream.
  Result<AudioOverview> overview();
  // Decodes the whole stream as 16 kHz mono float samples, handed to `block` a block at a time
  // (at most `kDecodedBlockSamples`); an error of `block` stops decoding and is returned.
  Status decode_16khz(const std::function<Status(std::span<const float>)>& block);

 private:
  struct State;
  explicit NativePcm(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace talvorin::audio::playback
