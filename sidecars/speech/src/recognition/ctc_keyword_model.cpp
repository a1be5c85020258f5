/*
 * Joins an acoustic encoder and the CTC output layer, both over one model file, behind the keyword
 * model interface. `posteriors` passes samples through the encoder, checks the row count, then
 * hands the same rows to the output layer. The loader resolves the path, obtains the file and
 * assembles the parts.
 */
#include "recognition/ctc_keyword_model.hpp"

#include <string>
#include <utility>

#include "recognition/ctc_encoder.hpp"

namespace speech::recognition::ctc {

// The later members read `model_`, since the parameter has already been moved from.
CtcKeywordModel::CtcKeywordModel(std::shared_ptr<const ModelFile> model, std::unique_ptr<AcousticEncoder> encoder,
                                 int threads)
    : model_(std::move(model)), encoder_(std::move(encoder)), tokenizer_(model_->pieces()), head_(model_, threads) {}

// Hop 160, subsampling 8 and 16,000 samples a second give 0.08; the cast keeps the division out of
// integers.
double CtcKeywordModel::frame_seconds() const {
  const auto& s = model_->settings();
  return static_cast<double>(s.hop) * s.subsampling / s.sample_rate;
}

frames::Result<CtcPosteriors> CtcKeywordModel::posteriors(std::span<const float> samples, std::stop_token cancel) {
  if (cancel.stop_requested()) return frames::Failure::cancellation();
  const auto encoded = TRY(encoder_->encode(samples, cancel));
  const auto expected = ctc_frame_count(static_cast<std::int64_t>(samples.size()), model_->settings());
  // `frame_seconds` describes the rows only when their count follows the layout's arithmetic.
  if (encoded.frames != expected)
    return frames::Failure::runtime("vocabulary model: the encoder gave " + std::to_string(encoded.frames) +
                                    " frames where the audio has " + std::to_string(expected));
  CtcPosteriors out;
  out.log_probs = TRY(head_.log_probs(encoded.values, encoded.frames, cancel));
  out.frame_count = encoded.frames;
  // Leaves out the blank, so each row is one value longer than this.
  out.vocabulary_size = vocabulary_size();
  out.frame_seconds = frame_seconds();
  return out;
}

std::filesystem::path ctc_model_path(const frames::ModelPaths& paths) {
  // No folder names no file, which the file check reports as not installed.
  return paths.ctc_dir.empty() ? std::filesystem::path() : std::filesystem::path(paths.ctc_dir) / kCtcModelFile;
}

frames::Result<std::shared_ptr<KeywordModel>> load_ctc_keyword_model(const frames::ModelPaths& paths, int threads,
                                                                     SharedModelFile* files) {
  const auto file = ctc_model_path(paths);
  std::shared_ptr<const ModelFile> model;
  // Without a shared reader the file is loaded as a separate copy.
  if (files)
    model = TRY(files->read(file));
  else
    model = TRY(read_ctc_model_file(file));
  auto encoder = std::make_unique<FastConformerEncoder>(model, threads);
  return std::shared_ptr<KeywordModel>(std::make_shared<CtcKeywordModel>(model, std::move(encoder), threads));
}

}  // namespace speech::recognition::ctc
