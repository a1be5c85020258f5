// ParallelEncoder: stored-audio encoding of a long source on several workers. The source is
// cut into slices with a lead-in and a lead-out; each worker thread ("audio-import-N")
// encodes slices as independent streams on its own encoder child, keeps the packets that
// join without a gap, and the caller's thread hands them to the sink strictly in slice order.
// The caller's thread owns the encoder; workers share only the two channels, the first
// encoder (taken once under its lock) and the slice receiver's lock.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "ondevice/encoders/audio_encoder.hpp"
#include "ondevice/encoders/encoder.hpp"
#include "ondevice/encoders/import_control.hpp"
#include "ondevice/encoders/parallel_encoder_geometry.hpp"
#include "core/tasks/sync.hpp"

namespace talvorin::ondevice::encoders {

struct EncodedSlice {
  std::vector<std::byte> bytes;
  std::uint64_t frames = 0;
};

class ParallelEncoder final : public AudioEncoder {
 public:
  struct Config {
    std::shared_ptr<ImportControl> control;
    std::stop_token cancel;
    bool float_samples = false;
    std::function<void(bool)> pressure;
    std::function<void(bool)> activity;
    std::uint32_t rate = 0;
    capture::ExecutableLookup executable;
  };
  static Result<std::unique_ptr<ParallelEncoder>> create(Config config);
  ~ParallelEncoder() override;

  std::uint32_t input_rate() const override { return geometry_.rate; }
  std::uint32_t delay_frames() const override { return encoder_delay_frames_; }
  Status push(std::span<const float> samples, const AacSink& sink) override;
  Result<std::uint64_t> finish(const AacSink& sink) override;

  const SourceGeometry& geometry() const { return geometry_; }
  std::size_t workers() const { return workers_.size(); }

  struct Slice {
    bool bounded = true;
    std::uint64_t body_frames = 0;
    std::vector<float> samples;
    std::uint64_t index = 0;
    std::uint64_t skip_frames = 0;
  };
  struct Encoded {
    std::uint64_t index = 0;
    Result<EncodedSlice> result;
  };

 public:
  struct Shared;

 private:
  explicit ParallelEncoder(SourceGeometry geometry);
  Status dispatch(std::uint64_t body, bool last, const AacSink& sink);
  Status collect(const AacSink& sink);
  void stop_workers();

  std::shared_ptr<Shared> shared_;
  std::optional<core::tasks::ChannelReceiver<Encoded>> results_;
  std::optional<core::tasks::ChannelSender<Slice>> slices_;
  std::vector<std::jthread> workers_;
  std::vector<float> buffer_;
  core::tasks::ChildCancel cancel_;
  std::map<std::uint64_t, EncodedSlice> reorder_;
  std::uint64_t buffer_start_ = 0;
  std::uint64_t next_start_ = 0;
  std::uint64_t dispatched_ = 0;
  std::uint64_t next_emit_ = 0;
  std::uint64_t in_flight_ = 0;
  std::uint64_t max_in_flight_ = 1;
  SourceGeometry geometry_;
  std::uint64_t input_frames_ = 0;
  std::uint64_t output_frames_ = 0;
  std::uint32_t encoder_delay_frames_ = 0;
};

}  // namespace talvorin::ondevice::encoders
