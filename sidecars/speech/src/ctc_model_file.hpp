// The vocabulary model file: a hybrid TDT-CTC FastConformer in the GGUF layout of the runtime that
// hosts it ("parakeet" architecture; encoder tensors under `enc.`, the CTC output layer as
// `head.ctc.weight`/`head.ctc.bias`, the SentencePiece pieces in `tokenizer.ggml.*`, the settings
// under `stt.parakeet.encoder.*` and `stt.frontend.*`). `read_ctc_model_file` reads it whole into
// memory and checks every tensor we use against the shape its settings give, so a damaged or
// foreign file is refused at load instead of misbehaving in a graph. The transducer half of the
// file (predictor, joint) is not read.
//
// Thread safety: a loaded file is immutable; any number of threads may read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "ggml.h"
#include "result.hpp"

struct gguf_context;
struct ggml_backend_buffer;

namespace speech::ctc {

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
  float low_hz = 0;
  float high_hz = 8000;
  bool normalise_features = true;  // each mel band to zero mean and unit spread over the buffer
};

struct TensorLayout {
  std::string name;
  std::vector<std::int64_t> sizes;  // ggml order: innermost first
  bool float_only = false;          // norms, biases and position biases stay 32-bit
};

// Every encoder tensor for these settings, then the CTC output layer with `classes` rows.
std::vector<TensorLayout> ctc_model_tensors(const Settings& settings, std::int64_t classes);

// Encoder frames for `samples` of audio: the centred mel analysis gives samples / hop + 1 frames,
// and each stride-2 convolution of the subsampling halves them, rounding up.
std::int64_t ctc_frame_count(std::int64_t samples, const Settings& settings);

struct Piece {
  std::string text;
  float score = 0;
  bool spellable = true;  // false for control and unknown pieces, which text never maps to
};

class ModelFile {
 public:
  ~ModelFile();
  ModelFile(const ModelFile&) = delete;
  ModelFile& operator=(const ModelFile&) = delete;

  const Settings& settings() const { return settings_; }
  const std::vector<Piece>& pieces() const { return pieces_; }
  std::int64_t classes() const { return static_cast<std::int64_t>(pieces_.size()) + 1; }  // the blank last
  // A tensor of the layout, or null for a name outside it.
  ggml_tensor* tensor(const std::string& name) const;

 private:
  friend Result<std::shared_ptr<ModelFile>> read_ctc_model_file(const std::filesystem::path& file);
  ModelFile() = default;

  Settings settings_;
  std::vector<Piece> pieces_;
  gguf_context* gguf_ = nullptr;
  ggml_context* weights_ = nullptr;
  ggml_backend_buffer* host_ = nullptr;  // the weights' memory, as a CPU buffer graphs can use
};

// Worker failures naming the fix: the file missing, not a model of this layout or incomplete, or
// a model without the CTC output layer.
Result<std::shared_ptr<ModelFile>> read_ctc_model_file(const std::filesystem::path& file);

}  // namespace speech::ctc
