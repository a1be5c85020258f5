// A synchronous FFT sample-rate converter for one channel: each input block of k·(in/g) frames
// (g = gcd of the rates, k = ⌈2,048 / (in/g)⌉) is filtered and resampled in the frequency domain
// to an output block of k·(out/g) frames, joined by overlap-add. It takes 4,096 input frames per
// call and its output lags its input by half an output block exactly. One owner at a time; its
// transforms may run on any thread (the planner is serialised inside).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::core::audio {

struct FftBlocks {
  std::size_t input = 0;
  std::size_t output = 0;
};

// The block sizes of the two rates (both non-zero).
FftBlocks fft_blocks(std::uint32_t in_rate, std::uint32_t out_rate);

class FftKernel {
 public:
  static constexpr std::size_t kChunk = 4'096;

  // "This file couldn't be read as audio." when the transforms cannot be planned.
  static Result<FftKernel> create(std::uint32_t in_rate, std::uint32_t out_rate);
  FftKernel(FftKernel&&) noexcept;
  FftKernel& operator=(FftKernel&&) noexcept;
  ~FftKernel();

  std::size_t chunk() const { return kChunk; }
  FftBlocks blocks() const { return blocks_; }
  // ⌈4,096 / input block⌉ · output block.
  std::size_t max_output() const;
  std::uint64_t output_delay() const { return blocks_.output / 2; }

  // One call: `input` holds exactly one chunk, or (partial) fewer frames, padded with silence.
  // Writes the whole output blocks now complete to `out` (at least `max_output()` long).
  std::size_t process(std::span<const float> input, std::span<float> out);

 private:
  struct Transforms;
  FftKernel() = default;

  FftBlocks blocks_;
  std::unique_ptr<Transforms> transforms_;
  // Input frames short of a whole block, and the second half of the last block's output.
  std::vector<float> pending_;
  std::vector<float> overlap_;
};

}  // namespace talvorin::core::audio
