// Mono float audio brought from one rate to another for both decoding roads (a chosen file on
// import, stored audio for transcription and voice windows): the converter chosen for the rates,
// its delay trimmed, output handed on in slices of 65,536 samples and exactly as many frames as
// the input implies. A `Pipeline` serves one stream on one thread at a time; the plain functions
// run on any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "core/audio/fft_kernel.hpp"
#include "core/audio/sinc_kernel.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::core::audio {

inline constexpr std::size_t kPipelineSliceSamples = 65'536;

// How a stream is brought to its target rate.
struct ResampleMode {
  enum class Kind : std::uint32_t { Sinc = 0, PreferFft = 1, Native = 2 };
  Kind kind = Kind::Sinc;
  std::uint32_t native_rate = 0;  // Native only: the one rate both sides must have

  static ResampleMode sinc() { return {Kind::Sinc, 0}; }
  static ResampleMode prefer_fft() { return {Kind::PreferFft, 0}; }
  static ResampleMode native(std::uint32_t rate) { return {Kind::Native, rate}; }
};

// The output frames `input_frames` at `in_rate` imply at `out_rate`: the exact rational length
// rounded half up. Both rates are non-zero.
std::uint64_t exact_output_frames(std::uint64_t input_frames, std::uint32_t in_rate, std::uint32_t out_rate);

using ChunkSink = std::function<Status(std::span<const float>)>;
using UntilCheck = std::function<Status()>;

// The converter in use.
class Kernel {
 public:
  explicit Kernel(SincKernel sinc) : converter_(std::move(sinc)) {}
  explicit Kernel(FftKernel fft) : converter_(std::move(fft)) {}

  bool is_fft() const { return std::holds_alternative<FftKernel>(converter_); }
  std::size_t chunk() const;
  std::size_t max_output() const;
  std::uint64_t output_delay() const;
  // One call: exactly one chunk, or with `partial` fewer frames (none at all for silence).
  std::size_t process(std::span<const float> input, bool partial, std::span<float> out);
  // The most silent calls a flush needs to reach the exact length.
  std::uint64_t flush_bound(std::uint32_t in_rate, std::uint32_t out_rate) const;

 private:
  std::variant<SincKernel, FftKernel> converter_;
};

class Pipeline {
 public:
  // `Native` refuses any rate but its own; equal rates need no converter.
  static Result<Pipeline> with_resampling(std::uint32_t in_rate, std::uint32_t out_rate, ResampleMode mode);
  Pipeline(Pipeline&&) noexcept = default;
  Pipeline& operator=(Pipeline&&) noexcept;
  ~Pipeline();

  // Feeds source-rate mono samples; whole slices within the length so far go to `sink`.
  Status push_mono_until(std::span<const float> samples, const ChunkSink& sink, const UntilCheck& until);
  Status emit_full_chunks(const ChunkSink& sink);
  // Flushes the converter and hands on the rest, ending at exactly the implied length; returns it.
  Result<std::uint64_t> finish_until(const ChunkSink& sink, const UntilCheck& until);

  const std::optional<Kernel>& kernel() const { return kernel_; }

 private:
  Pipeline() = default;
  std::uint64_t expected() const { return exact_output_frames(input_frames_, in_rate_, out_rate_); }
  Status run_kernel(std::span<const float> input, bool partial, const ChunkSink& sink);

  std::vector<float> input_;
  std::vector<float> kernel_output_;
  std::vector<float> staged_;
  std::optional<Kernel> kernel_;
  std::uint64_t emitted_frames_ = 0;
  std::uint64_t input_frames_ = 0;
  std::uint64_t delay_remaining_ = 0;
  std::uint32_t in_rate_ = 0;
  std::uint32_t out_rate_ = 0;
};

// Samples overwritten with zeros when released: they hold session audio.
class WipedSamples {
 public:
  WipedSamples() = default;
  explicit WipedSamples(std::vector<float> values) : values_(std::move(values)) {}
  WipedSamples(WipedSamples&& other) noexcept : values_(std::move(other.values_)) {}
  WipedSamples& operator=(WipedSamples&& other) noexcept;
  WipedSamples(const WipedSamples&) = delete;
  WipedSamples& operator=(const WipedSamples&) = delete;
  ~WipedSamples() { wipe(); }

  std::vector<float>& values() { return values_; }
  const std::vector<float>& values() const { return values_; }

 private:
  void wipe();
  std::vector<float> values_;
};

// Up to 2^19 + 1 finite 48 kHz samples of stored audio as exactly ⌊(n·16,000 + 24,000) / 48,000⌋
// samples at 16 kHz.
Result<WipedSamples> resample_stored_window(std::span<const float> samples);

}  // namespace talvorin::core::audio
