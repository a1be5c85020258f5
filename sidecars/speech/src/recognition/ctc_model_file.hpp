// The vocabulary model file: a hybrid TDT-CTC FastConformer in the GGUF layout of its hosted
// converter ("parakeet" architecture; the checkpoint's own tensor names, `encoder.*` and the CTC
// output layer `ctc_decoder.decoder_layers.0.*`; the featuriser's filter bank and window as
// tensors; the settings under `parakeet.encoder.*` and `parakeet.preprocessor.*`; the pieces in
// `parakeet.tokenizer.pieces` and the blank's id in `parakeet.blank_id`). `read_ctc_model_file`
// reads it whole into memory and checks every tensor we use against the shape its settings give
// (ctc_layout.hpp), so a damaged or foreign file is refused at load instead of misbehaving in a
// graph. The transducer half of the file (predictor, joint) is not read.
//
// Thread safety: a loaded file is immutable; any number of threads may read it. A SharedModelFile
// may be called from any thread (its lock guards the last file read).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "frames/result.hpp"
#include "ggml.h"
#include "recognition/ctc_layout.hpp"

struct gguf_context;
struct ggml_backend_buffer;

namespace speech::recognition::ctc {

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
  // The CTC classes: the pieces, then the blank, whose id the file names.
  std::int64_t classes() const { return static_cast<std::int64_t>(pieces_.size()) + 1; }
  // A tensor of the layout, or null for a name outside it.
  ggml_tensor* tensor(const std::string& name) const;

 private:
  friend frames::Result<std::shared_ptr<ModelFile>> read_ctc_model_file(const std::filesystem::path& file);
  ModelFile() = default;

  Settings settings_;
  std::vector<Piece> pieces_;
  gguf_context* gguf_ = nullptr;
  ggml_context* weights_ = nullptr;
  ggml_backend_buffer* host_ = nullptr;  // the weights' memory, as a CPU buffer graphs can use
};

// Worker failures naming the fix: the file missing, not a model of this layout or incomplete, or
// a model without the CTC output layer (as a converter that keeps only the transducer writes it).
frames::Result<std::shared_ptr<ModelFile>> read_ctc_model_file(const std::filesystem::path& file);

// The file read once while anyone holds it, so vocabulary checking and live drafts share one copy
// of the weights (about 180 MB for the hosted file).
class SharedModelFile {
 public:
  frames::Result<std::shared_ptr<const ModelFile>> read(const std::filesystem::path& file);

 private:
  std::mutex mutex_;
  std::filesystem::path file_;
  std::weak_ptr<const ModelFile> loaded_;
};

}  // namespace speech::recognition::ctc
