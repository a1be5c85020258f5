// Live drafts on the vocabulary model: windows of the streaming geometry encoded by its
// FastConformer (ctc_encoder.hpp) and read greedily through its CTC output layer. Per encoder
// frame the likeliest class wins; a run of one piece is one token, a blank ends a run, and the
// token's time spans its run. The model is a fifth of the final recogniser's size and its CTC
// head needs no decoder loop, so a window costs a fraction of the final recogniser's, on one
// thread that never waits for others. The final transcription replaces these drafts.
//
// Thread safety: a decoder is used by one thread at a time; the model file may be shared.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "frames/request_records.hpp"
#include "frames/result.hpp"
#include "recognition/ctc_encoder.hpp"
#include "recognition/ctc_head.hpp"
#include "recognition/ctc_model_file.hpp"
#include "recognition/recognition_seams.hpp"

namespace speech::recognition::ctc {

// Tokens of `frames` rows of `pieces.size() + 1` log-probabilities (blank last), each row
// `frame_seconds` long, times clamped to `audio_seconds`. Control pieces carry no text.
std::vector<WindowToken> greedy_tokens(std::span<const float> log_probs, std::int64_t frames,
                                       const std::vector<Piece>& pieces, double frame_seconds, double audio_seconds);

class CtcWindowDecoder final : public WindowDecoder {
 public:
  CtcWindowDecoder(std::shared_ptr<const ModelFile> model, int threads);
  int samples_per_frame() const override;
  frames::Result<std::vector<WindowToken>> decode(std::span<const float> window, std::stop_token cancel) override;

 private:
  std::shared_ptr<const ModelFile> model_;
  FastConformerEncoder encoder_;
  CtcHead head_;
};

// A decoder over `<ctcDir>/tdt_ctc-110m-q8_0.gguf` on `threads` cores, the file read through
// `files`. Failures as read_ctc_model_file's.
frames::Result<std::shared_ptr<WindowDecoder>> load_ctc_window_decoder(const frames::ModelPaths& paths, int threads,
                                                                       SharedModelFile& files);

}  // namespace speech::recognition::ctc
