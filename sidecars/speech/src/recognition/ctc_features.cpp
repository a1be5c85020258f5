/*
 * Computes log mel features in double precision and stores them as float rows of `mels` values per
 * frame. The constructor copies the filter bank and window out of the model's tensors. `compute`
 * then pre-emphasises the samples, transforms one windowed frame at a time and, when the settings
 * ask, normalises each band over all frames. Its work buffers are local, so calls share only
 * members that it does not change.
 */
#include "recognition/ctc_features.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstddef>
#include <numbers>

namespace speech::recognition::ctc {
namespace {

constexpr double kSpreadFloor = 1e-5;

std::vector<float> values(const ggml_tensor* t) {
  const auto* data = static_cast<const float*>(t->data);  // 32-bit (file check)
  return {data, data + ggml_nelements(t)};
}

// In-place radix-2 transform; the size is a power of two (the file check holds the model to it).
void fft(std::vector<std::complex<double>>& a) {
  const std::size_t n = a.size();
  // Bit-reversal order, with j counting in reversed bits: for n = 8 it runs 4, 2, 6, 1, 5, 3, 7.
  // The test i < j swaps each pair once.
  for (std::size_t i = 1, j = 0; i < n; ++i) {
    std::size_t bit = n >> 1;
    for (; j & bit; bit >>= 1) j ^= bit;
    j ^= bit;
    if (i < j) std::swap(a[i], a[j]);
  }
  for (std::size_t len = 2; len <= n; len <<= 1) {
    const double angle = -2.0 * std::numbers::pi / static_cast<double>(len);
    const std::complex<double> step(std::cos(angle), std::sin(angle));
    for (std::size_t i = 0; i < n; i += len) {
      std::complex<double> w(1.0, 0.0);
      for (std::size_t k = 0; k < len / 2; ++k) {
        const auto u = a[i + k];
        const auto v = a[i + k + len / 2] * w;
        a[i + k] = u + v;
        a[i + k + len / 2] = u - v;
        w *= step;
      }
    }
  }
}

}  // namespace

MelFeatures::MelFeatures(const ModelFile& model)
    : settings_(model.settings()), filters_(values(model.tensor("preprocessor.featurizer.fb"))) {
  const auto fft_size = static_cast<std::size_t>(settings_.fft);
  const auto window = values(model.tensor("preprocessor.featurizer.window"));
  // Zeros centre a shorter window: 400 values in a transform of 512 get 56 on each side. The
  // window must not be longer, as the unsigned difference would wrap.
  window_.assign(fft_size, 0.0F);
  std::ranges::copy(window, window_.begin() + static_cast<std::ptrdiff_t>((fft_size - window.size()) / 2));
}

std::vector<float> MelFeatures::compute(std::span<const float> samples) const {
  const auto fft_size = static_cast<std::size_t>(settings_.fft);
  const std::size_t bins = fft_size / 2 + 1;
  const auto mels = static_cast<std::size_t>(settings_.mels);
  const auto frames = static_cast<std::size_t>(frame_count(std::ssize(samples)));
  std::vector<double> emphasised(samples.size());
  for (std::size_t i = 0; i < samples.size(); ++i)
    emphasised[i] = samples[i] - (i > 0 ? settings_.pre_emphasis * samples[i - 1] : 0.0);

  std::vector<float> out(frames * mels);
  std::vector<std::complex<double>> spectrum(fft_size);
  std::vector<double> power(bins);
  const auto half = static_cast<std::ptrdiff_t>(fft_size / 2);
  for (std::size_t f = 0; f < frames; ++f) {
    // Frames are centred on multiples of the hop: with hop 160 and size 512, frame 0 starts at
    // -256, and positions outside the samples read as zero.
    const auto start = static_cast<std::ptrdiff_t>(f) * settings_.hop - half;
    for (std::size_t n = 0; n < fft_size; ++n) {
      const auto at = start + static_cast<std::ptrdiff_t>(n);
      const double v = at >= 0 && at < std::ssize(emphasised) ? emphasised[static_cast<std::size_t>(at)] : 0.0;
      spectrum[n] = {v * window_[n], 0.0};
    }
    fft(spectrum);
    // For real input the upper half of the spectrum mirrors the lower, so these bins suffice.
    for (std::size_t k = 0; k < bins; ++k) power[k] = std::norm(spectrum[k]);
    for (std::size_t m = 0; m < mels; ++m) {
      double sum = 0;
      for (std::size_t k = 0; k < bins; ++k) sum += filters_[m * bins + k] * power[k];
      out[f * mels + m] = static_cast<float>(std::log(sum + settings_.log_floor));
    }
  }
  if (!settings_.normalise_features || frames == 0) return out;
  for (std::size_t m = 0; m < mels; ++m) {
    double mean = 0;
    for (std::size_t f = 0; f < frames; ++f) mean += out[f * mels + m];
    mean /= double(frames);
    double square = 0;
    for (std::size_t f = 0; f < frames; ++f) square += std::pow(out[f * mels + m] - mean, 2);
    // A single frame divides by 1 instead of 0, and the floor lets a constant band come out as 0.
    const double spread = std::sqrt(square / double(std::max<std::size_t>(frames - 1, 1))) + kSpreadFloor;
    for (std::size_t f = 0; f < frames; ++f)
      out[f * mels + m] = static_cast<float>((out[f * mels + m] - mean) / spread);
  }
  return out;
}

}  // namespace speech::recognition::ctc
