// The vocabulary model's acoustic encoder as our own ggml graph: a FastConformer over log mel
// frames (ctc_features.hpp). Subsampling by stride-2 convolutions (a full one, then a depthwise
// and a pointwise one per further halving, each followed by ReLU) and a projection to the model
// width, scaled by sqrt(width) when the file asks; then per layer a half-step feed-forward, self
// attention with relative positions (content and position biases, the relative shift), a
// convolution module (pointwise with GLU, depthwise, batch norm folded at load, swish, pointwise)
// and a second half-step feed-forward, each behind a layer norm, and a closing layer norm.
//
// Long buffers are encoded in pieces of 375 encoder frames (30 s at the hosted settings) cut on
// frame boundaries, so attention memory stays bounded; the frames are joined so the count is
// `ctc_frame_count` of the whole buffer.
//
// Thread safety: one thread at a time; the weights may be shared with other encoders.
#pragma once

#include <memory>
#include <span>
#include <stop_token>
#include <vector>

#include "recognition/ctc_features.hpp"
#include "recognition/ctc_keyword_model.hpp"
#include "recognition/ctc_model_file.hpp"

struct ggml_backend;
struct ggml_backend_buffer;
struct ggml_context;
struct ggml_tensor;

namespace speech::recognition::ctc {

class FastConformerEncoder final : public AcousticEncoder {
 public:
  FastConformerEncoder(std::shared_ptr<const ModelFile> model, int threads);
  ~FastConformerEncoder() override;
  FastConformerEncoder(const FastConformerEncoder&) = delete;
  FastConformerEncoder& operator=(const FastConformerEncoder&) = delete;

  frames::Result<EncoderOutput> encode(std::span<const float> samples, std::stop_token cancel) override;

 private:
  struct Graph;
  frames::Result<EncoderOutput> encode_piece(std::span<const float> samples, std::stop_token& cancel);
  ggml_tensor* layer(Graph& g, int index, ggml_tensor* x, ggml_tensor* positions) const;
  ggml_tensor* attention(Graph& g, const std::string& prefix, ggml_tensor* x, ggml_tensor* positions) const;
  ggml_tensor* convolution(Graph& g, int index, const std::string& prefix, ggml_tensor* x) const;
  ggml_tensor* weight(const std::string& name) const { return model_->tensor(name); }
  ggml_tensor* bias(const std::string& name) const;

  std::shared_ptr<const ModelFile> model_;
  MelFeatures features_;
  ggml_backend* backend_ = nullptr;
  ggml_context* folded_ = nullptr;  // batch norm as one scale and shift per layer
  ggml_backend_buffer* folded_buffer_ = nullptr;
  std::vector<ggml_tensor*> norm_scale_, norm_shift_;
};

}  // namespace speech::recognition::ctc
