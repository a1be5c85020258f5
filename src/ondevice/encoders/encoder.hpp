// encoders/: stored-audio encoding for recordings and imports: the AudioEncoder interface
// (`audio_encoder.hpp`), one encoder child per stream (this header), the parallel encoder for
// long imports and the import control that yields to microphone capture. Built on capture/.
//
// CaptureEncoder: stored-audio encoding through one `--encode` worker child. Samples are
// sent as 16-bit (or float) chunks of at most 262,144; AAC comes back on the client's message
// channel and reaches the sink in stream order. Behind it, one pipeline thread per stream
// writes requests and keeps up to four waiting for their replies (EncodePipeline).
// Owned and called by one plain thread at a time; nothing in it is locked.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <variant>
#include <vector>

#include "ondevice/encoders/audio_encoder.hpp"
#include "ondevice/capture/capture_client.hpp"
#include "core/tasks/sync.hpp"

namespace talvorin::ondevice::encoders {

inline constexpr std::size_t kEncodeChunkSamples = 262'144;
inline constexpr std::size_t kMaxOutstanding = 4;
inline constexpr auto kEncodeStepLimit = std::chrono::seconds(30);

struct EncodeEnd {};
using EncodeWork = std::variant<std::vector<std::byte>, EncodeEnd>;

struct EncodeAccepted {};
struct EncodeFinishedFrames {
  std::uint64_t frames = 0;
};
using EncodeResult = std::variant<EncodeAccepted, EncodeFinishedFrames, WorkspaceError>;

// One stream's pipeline thread and its two channels.
struct EncodePipeline {
  core::tasks::ChannelSender<EncodeWork> work;
  core::tasks::ChannelReceiver<EncodeResult> results;
  std::jthread task;
};

EncodePipeline start_pipeline(std::shared_ptr<capture::CaptureClient> client, std::stop_token cancel,
                              bool float_samples, std::shared_ptr<std::atomic<bool>> utility);
// The two bounded request steps, also used by the handshake.
Result<capture::CaptureReply> submit_step(capture::CaptureClient& client, worker_codec::Request request,
                                          std::vector<std::byte> payload, std::stop_token cancel);
Result<worker_codec::Response> response_step(capture::CaptureReply& reply, std::stop_token cancel);

// 16-bit little-endian conversion with clamping, rounding half away from zero; NaN -> 0.
std::vector<std::byte> pcm16_payload(std::span<const float> samples);

class CaptureEncoder final : public AudioEncoder {
 public:
  struct Config {
    std::stop_token cancel;
    bool float_samples = false;
    std::shared_ptr<capture::MemoryPressureObserver> observer;
    std::shared_ptr<std::atomic<bool>> utility;
    std::uint32_t rate = 0;
    capture::ExecutableLookup executable;
  };
  static Result<std::unique_ptr<CaptureEncoder>> configured(Config config);
  ~CaptureEncoder() override;

  std::uint32_t input_rate() const override { return rate_; }
  std::uint32_t delay_frames() const override { return encoder_delay_frames_; }
  std::uint32_t trailing_frames() const { return encoder_trailing_frames_; }
  std::uint32_t padding_frames() const { return resampler_padding_frames_; }
  Status push(std::span<const float> samples, const AacSink& sink) override;
  Result<std::uint64_t> finish(const AacSink& sink) override;

  // Opens a new stream on the same child after `finish`.
  Status start_next_stream();

  // For the parallel encoder, which flushes and acknowledges each piece itself.
  std::vector<std::byte> encoded_pending();
  Status enqueue(EncodeWork work, const AacSink& sink);
  Status acknowledge(const AacSink& sink);
  std::size_t outstanding() const { return outstanding_; }
  std::size_t pending_samples() const { return pending_.size(); }
  std::optional<int> child_pid() { return client_->child_pid(); }

 private:
  CaptureEncoder(Config config, std::shared_ptr<capture::CaptureClient> client,
                 core::tasks::ChannelReceiver<capture::CaptureMessage> messages);
  Result<worker_codec::response::EncodeReady> handshake();
  void open_pipeline();
  Status drain(const AacSink& sink);
  Status emit(capture::CaptureMessage message, const AacSink& sink);

  std::optional<std::uint64_t> finished_frames_;
  std::vector<float> pending_;
  std::shared_ptr<capture::CaptureClient> client_;
  core::tasks::ChannelReceiver<capture::CaptureMessage> messages_;
  core::tasks::ChildCancel cancel_;
  std::shared_ptr<std::atomic<bool>> utility_;
  std::optional<EncodePipeline> pipeline_;
  std::shared_ptr<core::tasks::Waker> waker_ = std::make_shared<core::tasks::Waker>();
  std::optional<core::tasks::StopWake> cancel_wake_;
  std::size_t outstanding_ = 0;
  std::uint64_t input_frames_ = 0;
  std::uint32_t encoder_delay_frames_ = 0;
  std::uint32_t encoder_trailing_frames_ = 0;
  std::uint32_t resampler_padding_frames_ = 0;
  std::uint32_t rate_ = 0;
  bool float_samples_ = false;
};

}  // namespace talvorin::ondevice::encoders
