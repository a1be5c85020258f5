// The keyword model of approved-vocabulary checking over the vocabulary model file: pieces from
// the file's SentencePiece vocabulary, posteriors from an acoustic encoder followed by the CTC
// output layer. Rows are one encoder frame each (hop x subsampling samples: 80 ms for the hosted
// model), as many as `ctc_frame_count` gives for the buffer.
//
// Thread safety: one thread at a time, as every keyword model (recognition_seams.hpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <stop_token>
#include <string_view>
#include <vector>

#include "frames/request_records.hpp"
#include "recognition/ctc_head.hpp"
#include "recognition/ctc_model_file.hpp"
#include "recognition/recognition_seams.hpp"
#include "recognition/subword_tokenizer.hpp"

namespace speech::recognition::ctc {

// The file inside `ctcDir`: the installer keeps the hosted file's name.
inline constexpr std::string_view kCtcModelFile = "tdt_ctc-110m-q8_0.gguf";

// The acoustic half: `frames` rows of the model width for a buffer of 16 kHz samples.
struct EncoderOutput {
  std::vector<float> values;
  std::int64_t frames = 0;
};

class AcousticEncoder {
 public:
  virtual ~AcousticEncoder() = default;
  virtual frames::Result<EncoderOutput> encode(std::span<const float> samples, std::stop_token cancel) = 0;
};

class CtcKeywordModel final : public KeywordModel {
 public:
  CtcKeywordModel(std::shared_ptr<const ModelFile> model, std::unique_ptr<AcousticEncoder> encoder, int threads);
  int vocabulary_size() const override { return static_cast<int>(model_->pieces().size()); }
  double frame_seconds() const override;
  frames::Result<std::vector<std::int32_t>> tokenize(std::string_view text) override {
    return tokenizer_.tokenize(text);
  }
  frames::Result<CtcPosteriors> posteriors(std::span<const float> samples, std::stop_token cancel) override;

 private:
  std::shared_ptr<const ModelFile> model_;
  std::unique_ptr<AcousticEncoder> encoder_;
  SubwordTokenizer tokenizer_;
  CtcHead head_;
};

// `<ctcDir>/tdt_ctc-110m-q8_0.gguf`, or no path when no folder is named.
std::filesystem::path ctc_model_path(const frames::ModelPaths& paths);

// That file with the FastConformer encoder on `threads` cores, read through `files` when given:
// what the engine holder's keyword-model loader calls. Failures as read_ctc_model_file's.
frames::Result<std::shared_ptr<KeywordModel>> load_ctc_keyword_model(const frames::ModelPaths& paths, int threads,
                                                                     SharedModelFile* files = nullptr);

}  // namespace speech::recognition::ctc
