// A band-limited windowed-sinc sample-rate converter for one channel at a fixed ratio: 64 taps
// over a table of 128 phases (a squared Blackman-Harris window), linear interpolation between
// the two nearest phases, and a fixed input chunk per call. Its output lags its input by
// `output_delay()` frames exactly; the caller trims them. One owner at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::core::audio {

class SincKernel {
 public:
  static constexpr std::size_t kTaps = 64;
  static constexpr std::size_t kPhases = 128;

  // "The recording could not be resampled." when no converter can be built for the rates.
  static Result<SincKernel> create(std::uint32_t in_rate, std::uint32_t out_rate);
  SincKernel(SincKernel&&) noexcept = default;
  SincKernel& operator=(SincKernel&&) noexcept;
  ~SincKernel();

  // Input frames per call: 1 when the output rate exceeds 1,024 times the input's, else
  // min(in·1,024 / out, 1,024).
  std::size_t chunk() const { return chunk_; }
  // The most one call produces: r·chunk + 10 frames.
  std::size_t max_output() const { return max_output_; }
  std::uint64_t output_delay() const { return delay_; }
  // The cut-off relative to the input's Nyquist frequency.
  float cutoff() const { return cutoff_; }

  // One call: `input` holds exactly one chunk, or (partial) fewer frames, padded with silence.
  // Writes the frames now complete to `out` (at least `max_output()` long) and returns their count.
  std::size_t process(std::span<const float> input, std::span<float> out);

 private:
  SincKernel() = default;
  float tap_sum(const float* window, std::size_t phase) const;

  std::uint32_t in_ = 0;
  std::uint32_t out_ = 0;
  std::size_t chunk_ = 0;
  std::size_t max_output_ = 0;
  std::uint64_t delay_ = 0;
  float cutoff_ = 0;
  // (kPhases + 1) rows of kTaps coefficients; row s is the filter at a fractional offset s/128.
  std::vector<float> table_;
  // The last 2·kTaps frames before the current chunk, then the chunk: `fed_` frames have entered.
  std::vector<float> buffer_;
  std::int64_t fed_ = 0;
  // The next output frame's input position: `whole_` + `rem_` / out.
  std::int64_t whole_ = 0;
  std::uint64_t rem_ = 0;
};

}  // namespace talvorin::core::audio
