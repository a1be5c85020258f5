// The vocabulary model's settings and tensor layout as the hosted file's converter writes them (the
// checkpoint's own tensor names, ggml dimension order), and the frame arithmetic that follows from
// the settings. Pure functions; thread-safe. Kept apart from the file reader so tools that write
// such files need nothing else of the worker.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace speech::recognition::ctc {

struct Settings {
  std::int32_t layers = 0;
  std::int32_t width = 0;  // d_model
  std::int32_t heads = 0;
  std::int32_t feed_forward = 0;
  std::int32_t conv_kernel = 0;
  std::int32_t subsampling = 0;  // a power of two: one stride-2 convolution per factor of two
  std::int32_t subsampling_channels = 0;
  std::int32_t position_limit = 0;  // longest relative-position table the model was trained with
  bool biases = false;              // the encoder's linear and convolution layers carry biases
  bool scale_input = false;         // the subsampled input is scaled by sqrt(width)
  std::int32_t mels = 0;
  std::int32_t sample_rate = 0;
  std::int32_t fft = 0;
  std::int32_t window = 0;
  std::int32_t hop = 0;
  float pre_emphasis = 0.97F;
  float log_floor = 5.960464477539063e-08F;  // added before the log (2^-24)
  bool normalise_features = true;            // each mel band to zero mean and unit spread over the buffer
};

struct TensorLayout {
  std::string name;
  std::vector<std::int64_t> sizes;  // ggml order: innermost first
  bool float_only = false;          // norms, biases and position biases stay 32-bit
};

// The featuriser's own filter bank ([fft / 2 + 1, mels, 1]) and window ([window]), every encoder
// tensor for these settings, then the CTC output layer with `classes` rows: a kernel-1 convolution
// [1, width, classes] and its bias, kept at 32 bits.
std::vector<TensorLayout> ctc_model_tensors(const Settings& settings, std::int64_t classes);

// Encoder frames for `samples` of audio: the centred mel analysis gives samples / hop + 1 frames,
// and each stride-2 convolution of the subsampling halves them, rounding up.
std::int64_t ctc_frame_count(std::int64_t samples, const Settings& settings);

}  // namespace speech::recognition::ctc
