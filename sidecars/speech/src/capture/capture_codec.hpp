// Turns mono float audio at any rate into 48 kHz mono AAC-LC in ADTS frames (for storage) and
// 16 kHz mono float PCM (for transcription). FFmpeg's own AAC encoder and its resampler do the
// work; the priming each of them adds is reported as they report it, never assumed.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "frames/result.hpp"

struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwrContext;

namespace speech::capture {

inline constexpr std::uint32_t kStorageRate = 48000;
inline constexpr std::uint32_t kPcmRate = 16000;
inline constexpr std::int64_t kAacBitRate = 64000;
inline constexpr std::size_t kAdtsHeaderBytes = 7;
inline constexpr std::size_t kMaxAacPacketBytes = 8184;
inline constexpr std::int64_t kAacFrameSamples = 1024;

// The seven ADTS header bytes for one 48 kHz mono AAC-LC packet of `packet_bytes` bytes.
std::array<std::uint8_t, kAdtsHeaderBytes> adts_header(std::size_t packet_bytes);

// Receives one batch of ADTS frames and the number of packets in it.
using AacSink = std::function<frames::Status(std::span<const std::uint8_t> batch, std::int64_t packets)>;

// A mono float sample-rate converter at its highest quality. Rate-equal converters copy.
class Resampler {
 public:
  static frames::Result<std::unique_ptr<Resampler>> create(std::uint32_t input_rate, std::uint32_t output_rate);
  ~Resampler();
  Resampler(const Resampler&) = delete;
  Resampler& operator=(const Resampler&) = delete;

  std::uint32_t input_rate() const { return input_rate_; }
  // Output samples for `input`; with no input, what the converter still holds.
  frames::Result<std::vector<float>> convert(std::span<const float> input);
  frames::Result<std::vector<float>> flush() { return convert_raw(nullptr, 0); }
  // Frames at the output rate the converter adds ahead of the signal and after it.
  std::uint32_t leading_frames() const { return 0; }
  std::uint32_t trailing_frames() const { return 0; }

 private:
  Resampler(std::uint32_t in, std::uint32_t out, SwrContext* swr) : input_rate_(in), output_rate_(out), swr_(swr) {}
  frames::Result<std::vector<float>> convert_raw(const float* input, std::size_t count);

  std::uint32_t input_rate_;
  std::uint32_t output_rate_;
  SwrContext* swr_;  // none when the rates are equal
};

// 48 kHz mono AAC-LC at 64 kbit/s. Accepts any number of samples; the packets of one call
// leave in batches of up to 128, not one by one.
class AacEncoder {
 public:
  static frames::Result<std::unique_ptr<AacEncoder>> create();
  ~AacEncoder();
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  std::uint32_t delay_frames() const;
  std::uint32_t trailing_frames() const;
  std::uint64_t encoded_pcm_frames() const { return encoded_pcm_frames_; }

  frames::Status encode(std::span<const float> samples, const AacSink&);
  // Encodes what is buffered and drains the encoder; it takes no input afterwards.
  frames::Status finish(const AacSink&);

 private:
  AacEncoder() = default;
  frames::Status send_samples(std::span<const float> samples, const AacSink&);
  frames::Status send_frame(const float* samples, int count, const AacSink&);
  // Appends the packets the encoder has ready to `batch_`, handing on each full batch.
  frames::Status collect(const AacSink&);
  // Hands on what `batch_` holds.
  frames::Status flush(const AacSink&);

  AVCodecContext* context_ = nullptr;
  AVFrame* frame_ = nullptr;
  AVPacket* packet_ = nullptr;
  std::vector<float> pending_;       // fewer than one frame's samples
  std::vector<std::uint8_t> batch_;  // reused for every batch
  std::int64_t batch_packets_ = 0;
  std::uint64_t encoded_pcm_frames_ = 0;
  bool finished_ = false;
};

// One recording's or one encoding session's converters and encoder.
class CaptureCodec {
 public:
  static frames::Result<std::unique_ptr<CaptureCodec>> create(std::uint32_t input_rate);

  std::uint32_t input_rate() const { return to48k_->input_rate(); }
  std::uint32_t encoder_delay_frames() const { return encoder_->delay_frames(); }
  std::uint32_t encoder_trailing_frames() const { return encoder_->trailing_frames(); }
  std::uint64_t encoded_pcm_frames() const { return encoder_->encoded_pcm_frames(); }
  std::uint32_t resampler_padding_frames() const;

  // The capture path: AAC batches to the sink, the 16 kHz samples returned.
  frames::Result<std::vector<float>> append(std::span<const float> samples, const AacSink&);
  // The encoding-session path: AAC only.
  frames::Status append_storage_pcm(std::span<const float> samples, const AacSink&);
  // Flushes the 48 kHz converter into the encoder and returns the 16 kHz converter's tail.
  frames::Result<std::vector<float>> finish_resamplers(const AacSink&);
  frames::Status finish_encoder(const AacSink& sink) { return encoder_->finish(sink); }
  frames::Status finish_storage_pcm(const AacSink&);
  // A resumed recording on an engine at another rate: the old converters are flushed first
  // (their 16 kHz tail to `pcm`), then replaced. A failed flush keeps the old ones.
  frames::Status replace_input(std::uint32_t input_rate, const AacSink&,
                               const std::function<frames::Status(std::span<const float>)>& pcm);

 private:
  CaptureCodec() = default;

  std::unique_ptr<Resampler> to48k_;
  std::unique_ptr<Resampler> to16k_;
  std::unique_ptr<AacEncoder> encoder_;
};

}  // namespace speech::capture
