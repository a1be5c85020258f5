#include "core/audio/sinc_kernel.hpp"

#include "core/audio/filter_shape.hpp"

#include <algorithm>
#include <cassert>
#include <cmath>

namespace talvorin::core::audio {
namespace {

constexpr std::int64_t kHalf = static_cast<std::int64_t>(SincKernel::kTaps / 2);
constexpr std::size_t kHistory = 2 * SincKernel::kTaps;
// Beyond this a single call's output would not be a buffer worth allocating.
constexpr std::size_t kLargestOutput = std::size_t{1} << 22;

// Row s holds the filter taken at offsets s/128 + 31 − p for taps p = 0..63, so that a position
// with fraction f between two phases reads rows ⌊128·f⌋ and the one after. Each row sums to 1:
// a constant passes unchanged at every phase.
std::vector<float> make_table(float cutoff) {
  constexpr std::size_t taps = SincKernel::kTaps;
  constexpr std::size_t phases = SincKernel::kPhases;
  std::vector<float> table((phases + 1) * taps);
  std::vector<double> row(taps);
  for (std::size_t s = 0; s <= phases; ++s) {
    double sum = 0.0;
    for (std::size_t p = 0; p < taps; ++p) {
      const double x = static_cast<double>(s) / static_cast<double>(phases) + static_cast<double>(kHalf - 1) -
                       static_cast<double>(p);
      const double u = std::clamp((x + static_cast<double>(kHalf)) / static_cast<double>(taps), 0.0, 1.0);
      row[p] = detail::blackman_harris_squared(u) * cutoff * detail::sinc(cutoff * x);
      sum += row[p];
    }
    for (std::size_t p = 0; p < taps; ++p) table[s * taps + p] = static_cast<float>(row[p] / sum);
  }
  return table;
}

}  // namespace

Result<SincKernel> SincKernel::create(std::uint32_t in_rate, std::uint32_t out_rate) {
  const auto cannot = [] { return std::unexpected(WorkspaceError::internal("The recording could not be resampled.")); };
  if (in_rate == 0 || out_rate == 0) return cannot();
  const std::uint64_t in = in_rate;
  const std::uint64_t out = out_rate;
  SincKernel k;
  k.in_ = in_rate;
  k.out_ = out_rate;
  k.chunk_ = in * 1'024 < out ? 1 : static_cast<std::size_t>(std::min<std::uint64_t>(in * 1'024 / out, 1'024));
  k.max_output_ = static_cast<std::size_t>(out * k.chunk_ / in) + 10;
  if (k.max_output_ > kLargestOutput) return cannot();
  k.delay_ = out * kHalf / in;
  k.cutoff_ = out >= in ? 0.95f : static_cast<float>(0.95 * static_cast<double>(out) / static_cast<double>(in));
  k.table_ = make_table(k.cutoff_);
  k.buffer_.assign(k.chunk_ + kHistory, 0.0f);
  // Output frame n stands for input position (n − delay)·in/out: the first `delay` frames
  // precede the input, and after them output and input are aligned exactly.
  const std::uint64_t back = k.delay_ * in;
  k.whole_ = -static_cast<std::int64_t>((back + out - 1) / out);
  k.rem_ = (out - back % out) % out;
  return k;
}

SincKernel& SincKernel::operator=(SincKernel&& other) noexcept {
  if (this != &other) {
    detail::wipe_samples(buffer_);
    in_ = other.in_;
    out_ = other.out_;
    chunk_ = other.chunk_;
    max_output_ = other.max_output_;
    delay_ = other.delay_;
    cutoff_ = other.cutoff_;
    table_ = std::move(other.table_);
    buffer_ = std::move(other.buffer_);
    fed_ = other.fed_;
    whole_ = other.whole_;
    rem_ = other.rem_;
  }
  return *this;
}

// The history holds recent audio: it is overwritten before its memory goes back.
SincKernel::~SincKernel() { detail::wipe_samples(buffer_); }

float SincKernel::tap_sum(const float* window, std::size_t phase) const {
  const float* row = table_.data() + phase * kTaps;
  // Eight running sums let the compiler keep them in one vector register.
  float acc[8] = {};
  for (std::size_t p = 0; p < kTaps; p += 8) {
    for (std::size_t i = 0; i < 8; ++i) acc[i] += window[p + i] * row[p + i];
  }
  return ((acc[0] + acc[4]) + (acc[1] + acc[5])) + ((acc[2] + acc[6]) + (acc[3] + acc[7]));
}

std::size_t SincKernel::process(std::span<const float> input, std::span<float> out) {
  assert(input.size() <= chunk_ && out.size() >= max_output_);
  std::copy(buffer_.begin() + static_cast<std::ptrdiff_t>(chunk_), buffer_.end(), buffer_.begin());
  const auto fresh = buffer_.begin() + static_cast<std::ptrdiff_t>(kHistory);
  std::copy(input.begin(), input.end(), fresh);
  std::fill(fresh + static_cast<std::ptrdiff_t>(input.size()), buffer_.end(), 0.0f);
  fed_ += static_cast<std::int64_t>(chunk_);
  const std::int64_t first = fed_ - static_cast<std::int64_t>(buffer_.size());
  const std::uint64_t step_whole = in_ / out_;
  const std::uint64_t step_rem = in_ % out_;
  std::size_t made = 0;
  // An output frame is complete once the last of its taps, whole + 32, has entered.
  while (whole_ + kHalf < fed_) {
    assert(made < max_output_);
    const float* window = buffer_.data() + (whole_ - kHalf + 1 - first);
    const std::uint64_t scaled = rem_ * kPhases;
    const auto phase = static_cast<std::size_t>(scaled / out_);
    const float weight = static_cast<float>(static_cast<double>(scaled % out_) / static_cast<double>(out_));
    const float lower = tap_sum(window, phase);
    const float upper = tap_sum(window, phase + 1);
    out[made++] = lower + (upper - lower) * weight;
    whole_ += static_cast<std::int64_t>(step_whole);
    rem_ += step_rem;
    if (rem_ >= out_) {
      rem_ -= out_;
      ++whole_;
    }
  }
  return made;
}

}  // namespace talvorin::core::audio
