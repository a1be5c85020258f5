// Decoding of stored audio (ADTS AAC) from a media source: the waveform overview that makes a
// stream playable, the 16 kHz mono stream a final transcription sends to the engine, and a
// forward-only reader of mono frames from the start or from a seek block, which the media scheme
// turns into WAV byte ranges. One owner at a time; it may move between threads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "core/audio/media_source.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::core::audio::playback {

inline constexpr std::size_t kOverviewPeaks = 100;
inline constexpr std::uint32_t kSpeechSampleRate = 16'000;
inline constexpr std::size_t kDecodedBlockSamples = 65'536;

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

  // A stream that starts at a seek block: `origin` is the stream frame at the source's start.
  static Result<NativePcm> open_at_canonical(std::unique_ptr<MediaSource> source, std::uint32_t encoder_delay_frames,
                                             std::uint64_t origin);
  // Decodes the whole stream.
  Result<AudioOverview> overview();
  // Decodes the stream as 16 kHz mono float samples, handed to `block` in blocks of exactly
  // `kDecodedBlockSamples` and a shorter last one; an error of `block` stops decoding and is
  // returned. With `frame_limit`, only that many frames after the priming are decoded (the rest
  // is the encoder's padding). The output has exactly the length the decoded input implies at
  // 16 kHz; a non-finite sample refuses the stream.
  Status decode_16khz(const std::function<Status(std::span<const float>)>& block,
                      std::optional<std::uint64_t> frame_limit = std::nullopt);

  // Up to `count` mono frames from output frame `first` (priming excluded); never backwards.
  Result<std::vector<float>> read_float_frames(std::uint64_t first, std::uint64_t count);
  // Bytes first..last (inclusive) of the stream's WAV view.
  Result<std::vector<std::uint8_t>> wav_range(std::uint32_t sample_rate, std::uint64_t frames, std::uint64_t first,
                                              std::uint64_t last);
  // The stream frame of the next frame delivered.
  std::uint64_t position() const;
  std::uint32_t encoder_delay() const;

 private:
  struct State;
  explicit NativePcm(std::unique_ptr<State> state);
  static Result<NativePcm> open_adts(std::unique_ptr<MediaSource> source, std::uint32_t encoder_delay_frames);
  // The next frame as one mono value; none at the end of the stream.
  Result<std::optional<float>> next_mono();
  std::unique_ptr<State> state_;
};

}  // namespace talvorin::core::audio::playback
