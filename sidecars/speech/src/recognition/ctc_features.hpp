// The vocabulary model's input features: log mel spectrogram frames as the model was trained on
// them. Pre-emphasis, a centred short-time Fourier transform with a symmetric Hann window (zero
// padding at both ends), the power spectrum through a Slaney-normalised mel filter bank, the log
// with a tiny floor, then each band to zero mean and unit spread over the buffer. One frame per
// hop plus one, as `ctc_frame_count` counts before subsampling.
//
// Thread safety: immutable after construction; `compute` may run on several threads at once.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "recognition/ctc_model_file.hpp"

namespace speech::recognition::ctc {

class MelFeatures {
 public:
  explicit MelFeatures(const Settings& settings);
  // Frame after frame, `mels` values each.
  std::vector<float> compute(std::span<const float> samples) const;
  std::int64_t frame_count(std::int64_t samples) const { return samples / settings_.hop + 1; }

 private:
  Settings settings_;
  std::vector<float> window_;   // fft long, the Hann window centred in it
  std::vector<float> filters_;  // mels rows of fft / 2 + 1 weights
};

}  // namespace speech::recognition::ctc
