/*
 * Computes log mel features for the speaker model. log_mel_frames cuts the samples into
 * overlapping frames, and for each one removes the mean, applies pre-emphasis and the window,
 * takes the power spectrum with FFTW and sums it into mel bands. speaker_fbank then subtracts each
 * band's mean over time. The window and band tables are shared by all calls, while each call makes
 * its own FFT plan and buffers.
 */
#include "speaker/speaker_fbank.hpp"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <memory>
#include <mutex>
#include <numbers>

#include <fftw3.h>

namespace speech::speaker {
namespace {

constexpr double kSampleRate = 16000.0;
constexpr double kLowHz = 20.0;
constexpr double kPreemphasis = 0.97;

// Close to the frequency itself near 1000 Hz, which maps to about 1000, and logarithmic above.
double mel(double hz) { return 1127.0 * std::log(1.0 + hz / 700.0); }

// FFTW's planner keeps process-wide state and is not reentrant; executing a plan is.
std::mutex& planner_lock() {
  static std::mutex lock;
  return lock;
}

// Owns the plan together with the two buffers it was planned for, so it cannot be copied. Creating
// and destroying both hold the planner lock; executing does not need it. FFTW_ESTIMATE chooses a
// plan without timing trial runs, which keeps the setup in every call cheap.
struct Fft {
  float* input = nullptr;
  fftwf_complex* output = nullptr;
  fftwf_plan plan = nullptr;

  Fft() {
    std::lock_guard hold(planner_lock());
    input = fftwf_alloc_real(kFftSize);
    output = fftwf_alloc_complex(kFftSize / 2 + 1);
    plan = fftwf_plan_dft_r2c_1d(static_cast<int>(kFftSize), input, output, FFTW_ESTIMATE);
  }
  ~Fft() {
    std::lock_guard hold(planner_lock());
    fftwf_destroy_plan(plan);
    fftwf_free(output);
    fftwf_free(input);
  }
  Fft(const Fft&) = delete;
  Fft& operator=(const Fft&) = delete;
};

// A Hann window raised to the power 0.85: zero at both ends and about 1 in the middle.
std::vector<float> povey_window() {
  std::vector<float> window(kFrameLength);
  const double denominator = static_cast<double>(kFrameLength - 1);
  for (std::size_t i = 0; i < kFrameLength; ++i)
    window[i] =
        static_cast<float>(std::pow(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(i) / denominator), 0.85));
  return window;
}

// A band's weights over the FFT bins below Nyquist, nonzero only from `first` on: each band
// covers a few bins, so a frame sums those alone (skipped zeros change no sum).
struct MelBand {
  std::size_t first = 0;
  std::vector<float> weights;
};

std::vector<MelBand> mel_banks() {
  constexpr std::size_t bins = kFftSize / 2;
  std::vector<MelBand> banks(kFbankBins);
  const double low = mel(kLowHz), high = mel(kSampleRate / 2);
  // The bands are triangles with evenly spaced edges on the mel scale, each reaching to the
  // centres of its neighbours, so n bands need n + 1 gaps. With edges at 40, 70 and 100 mel, a bin
  // at 55 or at 85 weighs 0.5.
  const double delta = (high - low) / double(kFbankBins + 1);
  for (std::size_t b = 0; b < kFbankBins; ++b) {
    const double left = low + double(b) * delta, centre = left + delta, right = centre + delta;
    std::vector<float> row(bins, 0.0F);
    for (std::size_t i = 0; i < bins; ++i) {
      const double m = mel(double(i) * kSampleRate / double(kFftSize));
      if (m <= left || m >= right) continue;
      row[i] = static_cast<float>(m <= centre ? (m - left) / (centre - left) : (right - m) / (right - centre));
    }
    const auto nonzero = [](float w) { return w != 0.0F; };
    const auto first = std::ranges::find_if(row, nonzero);
    const auto last = std::ranges::find_if(row.rbegin(), row.rend(), nonzero).base();
    // If no bin falls inside the triangle, first is the end and last the beginning, so the band
    // stays empty and its energy is 0.
    if (first < last) banks[b] = {std::size_t(first - row.begin()), std::vector<float>(first, last)};
  }
  return banks;
}

// The window and the bands, made once for every call.
struct Tables {
  std::vector<float> window = povey_window();
  std::vector<MelBand> banks = mel_banks();
};

const Tables& tables() {
  static const Tables made;
  return made;
}

}  // namespace

// The check comes first because the unsigned subtraction would wrap for short input. Samples at
// the end that do not fill a frame are left out.
std::size_t fbank_frame_count(std::size_t samples) {
  return samples < kFrameLength ? 0 : 1 + (samples - kFrameLength) / kFrameShift;
}

std::vector<float> log_mel_frames(std::span<const float> samples) {
  const std::size_t frames = fbank_frame_count(samples.size());
  std::vector<float> out(frames * kFbankBins);
  if (frames == 0) return out;
  const auto& [window, banks] = tables();
  Fft fft;
  std::vector<double> frame(kFrameLength);
  std::vector<float> power(kFftSize / 2);
  for (std::size_t f = 0; f < frames; ++f) {
    const float* src = samples.data() + f * kFrameShift;
    double mean = 0.0;
    for (std::size_t i = 0; i < kFrameLength; ++i) {
      frame[i] = double(src[i]);
      mean += frame[i];
    }
    mean /= double(kFrameLength);
    for (auto& v : frame) v -= mean;
    // Runs backwards so that frame[i - 1] still holds its original value when it is used.
    for (std::size_t i = kFrameLength - 1; i > 0; --i) frame[i] -= kPreemphasis * frame[i - 1];
    // The first sample has no predecessor and stands in for it, which leaves 0.03 of its value.
    frame[0] -= kPreemphasis * frame[0];
    for (std::size_t i = 0; i < kFrameLength; ++i) fft.input[i] = static_cast<float>(frame[i]) * window[i];
    // The buffer is allocated without being cleared, so the part beyond the frame has to be zeroed
    // before the transform.
    std::fill(fft.input + kFrameLength, fft.input + kFftSize, 0.0F);
    fftwf_execute(fft.plan);
    for (std::size_t i = 0; i < power.size(); ++i)
      power[i] = fft.output[i][0] * fft.output[i][0] + fft.output[i][1] * fft.output[i][1];
    float* row = out.data() + f * kFbankBins;
    for (std::size_t b = 0; b < kFbankBins; ++b) {
      const MelBand& band = banks[b];
      float energy = 0.0F;
      for (std::size_t i = 0; i < band.weights.size(); ++i) energy += band.weights[i] * power[band.first + i];
      // The floor keeps the logarithm finite: a silent band gives about -15.9 instead of minus
      // infinity.
      row[b] = std::log(std::max(energy, FLT_EPSILON));
    }
  }
  return out;
}

// Each band is centred over time, so a steady level in it disappears: values of -4 and -2 become
// -1 and 1. A single row becomes all zeros.
void subtract_band_means(std::vector<float>& frames) {
  const std::size_t rows = frames.size() / kFbankBins;
  if (rows == 0) return;
  for (std::size_t b = 0; b < kFbankBins; ++b) {
    double sum = 0.0;
    for (std::size_t r = 0; r < rows; ++r) sum += frames[r * kFbankBins + b];
    const auto mean = static_cast<float>(sum / double(rows));
    for (std::size_t r = 0; r < rows; ++r) frames[r * kFbankBins + b] -= mean;
  }
}

std::vector<float> speaker_fbank(std::span<const float> samples) {
  auto frames = log_mel_frames(samples);
  subtract_band_means(frames);
  return frames;
}

}  // namespace speech::speaker
