// The vocabulary model's input features: log mel spectrogram frames as the model was trained on
// them. Pre-emphasis, a centred short-time Fourier transform with the file's own window (centred
// in the transform, zero padding at both ends), the power spectrum through the file's own mel
// filter bank, the log with the file's floor, then each band to zero mean and unit spread over the
// buffer. One frame per hop plus one, as `ctc_frame_count` counts before subsampling.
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
  explicit MelFeatures(const ModelFile& model);
  // Frame after frame, `mels` values each.
  std::vector<float> compute(std::span<const float> samples) const;
  std::int64_t frame_count(std::int64_t samples) const { return samples / settings_.hop + 1; }

 private:
  Settings settings_;
  std::vector<float> window_;   // fft long, the file's window centred in it
  std::vector<float> filters_;  // mels rows of fft / 2 + 1 weights
};

}  // namespace speech::recognition::ctc
