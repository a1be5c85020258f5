// The vocabulary model's CTC output layer as a ggml graph: per encoder frame, a linear map of the
// frame to one score per piece plus the blank (the layer is a width-1 convolution in the file),
// then log-softmax over the scores. The graph gives the scores; the normalisation runs on the
// host in double precision, because a softmax rounded to 32-bit floats turns very unlikely pieces
// into log(0) and the spotter needs every value finite.
//
// Thread safety: `log_probs` may run on several threads at once; each call builds its own graph
// over the shared, read-only weights.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "frames/result.hpp"
#include "recognition/ctc_model_file.hpp"

namespace speech::recognition::ctc {

class CtcHead {
 public:
  CtcHead(std::shared_ptr<const ModelFile> model, int threads);
  // `encoder` holds `frames` rows of the model width, frame after frame. The result holds `frames`
  // rows of `classes()` log-probabilities, the blank last.
  frames::Result<std::vector<float>> log_probs(std::span<const float> encoder, std::int64_t frames,
                                               std::stop_token cancel) const;
  std::int64_t classes() const { return model_->classes(); }

 private:
  std::shared_ptr<const ModelFile> model_;
  int threads_ = 1;
};

}  // namespace speech::recognition::ctc
