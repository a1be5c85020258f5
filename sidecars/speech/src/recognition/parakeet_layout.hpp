// The legacy ggml file layout of a Parakeet TDT model as whisper.cpp's parakeet engine reads it:
// the "ggml" magic, fifteen 32-bit settings, the mel filter bank, the analysis window, the token
// durations, the vocabulary (length-prefixed pieces), then each tensor as {dimension count, name
// length, type, sizes from the innermost out, name, data}. `parakeet_tensors` is every tensor the
// engine expects for a set of settings, with its sizes and type, so a file can be checked before
// the engine reads it (the engine trusts the file's counts, and a tensor it refuses costs it the
// memory it had reserved). Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ggml.h"

namespace speech::recognition::parakeet {

inline constexpr std::uint32_t kFileMagic = 0x67676d6c;  // "ggml"

// The fifteen settings, in file order.
struct Settings {
  std::int32_t vocabulary = 0;
  std::int32_t audio_context = 0;  // mel frames the encoder graph is sized for
  std::int32_t width = 0;
  std::int32_t heads = 0;
  std::int32_t layers = 0;
  std::int32_t mels = 0;
  std::int32_t file_type = 0;  // ggml_ftype of the matrices
  std::int32_t fft = 0;
  std::int32_t subsampling = 0;
  std::int32_t subsampling_channels = 0;
  std::int32_t conv_kernel = 0;
  std::int32_t predictor_width = 0;
  std::int32_t predictor_layers = 0;
  std::int32_t durations = 0;
  std::int32_t max_symbols = 0;
};

struct TensorLayout {
  std::string name;
  std::vector<std::int64_t> sizes;  // ggml order: innermost first
  ggml_type type = GGML_TYPE_F32;
};

// Every tensor of a model with these settings (which must be positive), in the converter's order.
std::vector<TensorLayout> parakeet_tensors(const Settings& settings);

}  // namespace speech::recognition::parakeet
