/*
 * Converts one channel between two sample rates by overlap-add FFT convolution. create picks the
 * block sizes, plans both transforms and stores the spectrum of the low-pass filter; process then
 * queues samples in pending_, takes each full block through forward transform, filter and backward
 * transform, and adds the saved second half of the block before. Buffers and plans live on the
 * heap in Transforms, so moving a kernel leaves their addresses unchanged. Making and destroying
 * plans shares one process-wide lock, while executing them takes none.
 */
#include "core/audio/fft_kernel.hpp"

#include "core/audio/filter_shape.hpp"

#include <fftw3.h>

#include <algorithm>
#include <cassert>
#include <cmath>
#include <complex>
#include <mutex>
#include <numeric>

namespace talvorin::core::audio {
namespace {

constexpr std::size_t kSubChunk = FftKernel::kChunk / 2;

// FFTW's planner keeps global state: plans are made and destroyed one at a time.
std::mutex& planner_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace

// Both blocks last equally long, so no fraction of a frame builds up between them. From 48,000 to
// 16,000 Hz: g = 16,000, a = 3, b = 1, k = ⌈2,048 / 3⌉ = 683, giving 2,049 frames in and 683 out.
// A zero in_rate would divide by zero, so create tests the rates first.
FftBlocks fft_blocks(std::uint32_t in_rate, std::uint32_t out_rate) {
  const std::uint64_t g = std::gcd(in_rate, out_rate);
  const std::uint64_t a = in_rate / g;
  const std::uint64_t b = out_rate / g;
  const std::uint64_t k = (kSubChunk + a - 1) / a;
  return {static_cast<std::size_t>(k * a), static_cast<std::size_t>(k * b)};
}

struct FftKernel::Transforms {
  std::size_t in = 0;
  std::size_t out = 0;
  float* time_in = nullptr;            // 2·in
  fftwf_complex* spectrum = nullptr;   // in + 1
  fftwf_complex* resampled = nullptr;  // out + 1
  float* time_out = nullptr;           // 2·out
  std::vector<std::complex<float>> filter;
  fftwf_plan forward = nullptr;
  fftwf_plan backward = nullptr;

  ~Transforms() {
    // The spectra hold the audio as much as the time buffers do.
    if (time_in != nullptr) detail::wipe_samples({time_in, 2 * in});
    if (time_out != nullptr) detail::wipe_samples({time_out, 2 * out});
    if (spectrum != nullptr) detail::wipe_samples({reinterpret_cast<float*>(spectrum), 2 * (in + 1)});
    if (resampled != nullptr) detail::wipe_samples({reinterpret_cast<float*>(resampled), 2 * (out + 1)});
    std::lock_guard lock(planner_mutex());
    if (forward != nullptr) fftwf_destroy_plan(forward);
    if (backward != nullptr) fftwf_destroy_plan(backward);
    fftwf_free(time_in);
    fftwf_free(spectrum);
    fftwf_free(resampled);
    fftwf_free(time_out);
  }
};

// The filter: a squared-Blackman-Harris windowed sinc as long as the input block, its stop band
// starting at the lower rate's Nyquist frequency (the window's main lobe is 16/n of the input's
// Nyquist on either side of the cut-off). Its centre is placed so that the delay is a whole
// number of output frames, ⌊output block / 2⌋.
Result<FftKernel> FftKernel::create(std::uint32_t in_rate, std::uint32_t out_rate) {
  const auto unreadable = [] { return std::unexpected(WorkspaceError::audio_unreadable()); };
  if (in_rate == 0 || out_rate == 0) return unreadable();
  FftKernel k;
  k.blocks_ = fft_blocks(in_rate, out_rate);
  auto t = std::make_unique<Transforms>();
  const std::size_t n_in = k.blocks_.input;
  const std::size_t n_out = k.blocks_.output;
  t->in = n_in;
  t->out = n_out;
  {
    // t is declared outside this scope: an early return releases the lock before ~Transforms takes
    // the same non-recursive mutex.
    std::lock_guard lock(planner_mutex());
    t->time_in = fftwf_alloc_real(2 * n_in);
    t->spectrum = fftwf_alloc_complex(n_in + 1);
    t->resampled = fftwf_alloc_complex(n_out + 1);
    t->time_out = fftwf_alloc_real(2 * n_out);
    if (t->time_in == nullptr || t->spectrum == nullptr || t->resampled == nullptr || t->time_out == nullptr) {
      return unreadable();
    }
    // A block convolved with a filter of its own length fills 2·in − 1 samples, so length 2·in
    // keeps the circular product from wrapping round.
    t->forward = fftwf_plan_dft_r2c_1d(static_cast<int>(2 * n_in), t->time_in, t->spectrum, FFTW_ESTIMATE);
    t->backward = fftwf_plan_dft_c2r_1d(static_cast<int>(2 * n_out), t->resampled, t->time_out, FFTW_ESTIMATE);
  }
  if (t->forward == nullptr || t->backward == nullptr) return unreadable();

  const double n = static_cast<double>(n_in);
  const double lower = std::min(1.0, static_cast<double>(n_out) / n);
  // In units of the input's Nyquist frequency: for 2,049 in and 683 out, 0.3333 − 0.0078 = 0.3255.
  const double cutoff = lower - 16.0 / n;
  const double centre = static_cast<double>(n_out / 2) * n / static_cast<double>(n_out);
  std::vector<double> taps(n_in);
  double sum = 0.0;
  for (std::size_t i = 0; i < n_in; ++i) {
    const double x = static_cast<double>(i) - centre;
    // With an odd output block the centre lies off the middle of the taps and the last one can
    // fall outside the window: centre 1,023, i = 2,048 gives u = 1,025 / 2,049 + 0.5 = 1.0002.
    const double u = std::clamp(x / n + 0.5, 0.0, 1.0);
    taps[i] = detail::blackman_harris_squared(u) * cutoff * detail::sinc(cutoff * x);
    sum += taps[i];
  }
  // Unit gain at DC, with both unnormalised transforms' scale folded in.
  const double scale = 1.0 / (sum * 2.0 * n);
  for (std::size_t i = 0; i < 2 * n_in; ++i) t->time_in[i] = i < n_in ? static_cast<float>(taps[i] * scale) : 0.0f;
  fftwf_execute(t->forward);
  // Both transforms have the same bin spacing in hertz, so bins carry over index by index. The
  // lower rate's Nyquist bin, at index min(in, out), is left out and becomes zero in process.
  t->filter.resize(std::min(n_in, n_out));
  for (std::size_t i = 0; i < t->filter.size(); ++i) t->filter[i] = {t->spectrum[i][0], t->spectrum[i][1]};

  k.transforms_ = std::move(t);
  k.pending_.reserve(n_in + kChunk);
  k.overlap_.assign(n_out, 0.0f);
  return k;
}

// Defaulted here because Transforms is incomplete in the header. A moved-from kernel has no
// transforms and must not be given to process.
FftKernel::FftKernel(FftKernel&&) noexcept = default;

FftKernel& FftKernel::operator=(FftKernel&& other) noexcept {
  if (this != &other) {
    detail::wipe_samples(pending_);
    detail::wipe_samples(overlap_);
    blocks_ = other.blocks_;
    // Replacing the pointer destroys the old transforms, whose destructor wipes and frees their
    // buffers.
    transforms_ = std::move(other.transforms_);
    pending_ = std::move(other.pending_);
    overlap_ = std::move(other.overlap_);
  }
  return *this;
}

FftKernel::~FftKernel() {
  detail::wipe_samples({pending_.data(), pending_.capacity()});
  detail::wipe_samples(overlap_);
}

// At most input − 1 frames wait from earlier calls: with blocks of 2,049 and 683, (2,048 + 4,096)
// / 2,049 gives 2 blocks, or 1,366 frames.
std::size_t FftKernel::max_output() const { return (kChunk + blocks_.input - 1) / blocks_.input * blocks_.output; }

// At 48,000 to 16,000 Hz the first call uses 2,049 of 4,096 frames and returns 683; the 2,047 left
// over make the second return 1,366. An empty input counts as a chunk of silence and so pushes out
// the delayed tail.
std::size_t FftKernel::process(std::span<const float> input, std::span<float> out) {
  assert(input.size() <= kChunk && out.size() >= max_output());
  Transforms& t = *transforms_;
  pending_.insert(pending_.end(), input.begin(), input.end());
  pending_.resize(pending_.size() + (kChunk - input.size()), 0.0f);
  std::size_t made = 0;
  std::size_t used = 0;
  while (pending_.size() - used >= t.in) {
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(used), t.in, t.time_in);
    std::fill(t.time_in + t.in, t.time_in + 2 * t.in, 0.0f);
    fftwf_execute(t.forward);
    // The whole array is rewritten for each block, since a complex-to-real transform may destroy
    // its input.
    for (std::size_t i = 0; i <= t.out; ++i) {
      if (i < t.filter.size()) {
        const std::complex<float> bin{t.spectrum[i][0], t.spectrum[i][1]};
        const std::complex<float> product = bin * t.filter[i];
        t.resampled[i][0] = product.real();
        t.resampled[i][1] = product.imag();
      } else {
        t.resampled[i][0] = 0.0f;
        t.resampled[i][1] = 0.0f;
      }
    }
    fftwf_execute(t.backward);
    for (std::size_t i = 0; i < t.out; ++i) {
      out[made + i] = t.time_out[i] + overlap_[i];
      overlap_[i] = t.time_out[t.out + i];
    }
    made += t.out;
    used += t.in;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
  return made;
}

}  // namespace talvorin::core::audio
