/*
 * Turns audio samples into one vector of model-width floats per encoder frame. The constructor
 * folds each layer's batch norm into a scale and a shift held on the CPU backend. `encode` cuts
 * long input into pieces and hands each to `encode_piece`, which computes the mel features,
 * describes a fresh ggml graph, allocates it, fills its inputs, runs it and copies the result out.
 * `layer`, `attention` and `convolution` only add nodes to that graph, so nothing is computed
 * until the run. The pieces share one backend, whose abort callback is set for each run and
 * cleared after it.
 */
#include "recognition/ctc_encoder.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <string>

#include "ggml-alloc.h"
#include "ggml-backend.h"
#include "compute/cpu_backend.hpp"
#include "ggml.h"

namespace speech::recognition::ctc {
namespace {

constexpr float kNormEpsilon = 1e-5F;
constexpr std::int64_t kPieceFrames = 375;
// Bounds the tensors one piece's context can hold, views and reshapes included, as well as the
// graph's nodes; added layers or operations use it up.
constexpr int kMaxNodes = 16384;

// The backend polls this during a run, and true ends the run early. `data` is the address of the
// stop token that `encode` holds.
bool encoder_stopped(void* data) { return static_cast<std::stop_token*>(data)->stop_requested(); }

// Row r of 2T - 1 holds relative position T - 1 - r: sines at even features, cosines at odd.
std::vector<float> relative_positions(std::int64_t frames, std::int64_t width) {
  // For T = 3 the five rows hold positions 2, 1, 0, -1, -2; `attention` relies on this descending
  // order for its shift.
  const std::int64_t rows = 2 * frames - 1;
  std::vector<float> out(static_cast<std::size_t>(rows * width));
  for (std::int64_t r = 0; r < rows; ++r) {
    const double position = static_cast<double>(frames - 1 - r);
    for (std::int64_t i = 0; i < width; i += 2) {
      // Falls from 1 towards 1/10000 as i grows: at width 4, i = 0 gives 1 and i = 2 gives 0.01.
      const double rate = std::exp(-static_cast<double>(i) * std::log(10000.0) / static_cast<double>(width));
      out[static_cast<std::size_t>(r * width + i)] = static_cast<float>(std::sin(position * rate));
      if (i + 1 < width)
        out[static_cast<std::size_t>(r * width + i + 1)] = static_cast<float>(std::cos(position * rate));
    }
  }
  return out;
}

// Reads `data` directly, so the tensor must lie in host memory; nothing is converted.
std::vector<float> floats(const ggml_tensor* t) {
  std::vector<float> out(static_cast<std::size_t>(ggml_nelements(t)));
  std::memcpy(out.data(), t->data, out.size() * sizeof(float));  // norms are 32-bit (file check)
  return out;
}

}  // namespace

// Carries one piece's context through the graph-building methods; `encode_piece` owns and frees
// it.
struct FastConformerEncoder::Graph {
  ggml_context* ctx = nullptr;
  // Convolution kernels go through this cast, which becomes a graph node when the file stores
  // another type. Matrix weights are multiplied in their stored type.
  ggml_tensor* f32(ggml_tensor* t) const { return t->type == GGML_TYPE_F32 ? t : ggml_cast(ctx, t, GGML_TYPE_F32); }
};

// `features_` reads `*model_`, so `model_` must stay declared before it in the class.
FastConformerEncoder::FastConformerEncoder(std::shared_ptr<const ModelFile> model, int threads)
    : model_(std::move(model)), features_(*model_) {
  const auto& s = model_->settings();
  auto started = compute::new_cpu_backend(threads);
  if (!started) return;  // each encode then reports it
  backend_ = *started;
  // Room for two tensors per layer and one spare. The final true means the context holds
  // descriptions only, so the data needs the buffer allocated below.
  ggml_init_params params{ggml_tensor_overhead() * static_cast<std::size_t>(2 * s.layers + 1), nullptr, true};
  folded_ = ggml_init(params);
  for (int i = 0; i < s.layers; ++i) {
    norm_scale_.push_back(ggml_new_tensor_1d(folded_, GGML_TYPE_F32, s.width));
    norm_shift_.push_back(ggml_new_tensor_1d(folded_, GGML_TYPE_F32, s.width));
  }
  // Gives memory to the tensors the context holds by now, so it must follow the loop that creates
  // them and precede the writes.
  folded_buffer_ = ggml_backend_alloc_ctx_tensors(folded_, backend_);
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".conv.batch_norm.";
    const auto w = floats(weight(p + "weight")), b = floats(weight(p + "bias"));
    const auto mean = floats(weight(p + "running_mean")), var = floats(weight(p + "running_var"));
    std::vector<float> scale(w.size()), shift(w.size());
    for (std::size_t c = 0; c < w.size(); ++c) {
      // Rewrites (x - mean) / sqrt(var + epsilon) * w + b as x * scale + shift. With w = 2, b = 1,
      // mean = 3 and var = 4, scale is about 1 and shift about -2, so x = 5 gives 3 either way.
      scale[c] = w[c] / std::sqrt(var[c] + kNormEpsilon);
      shift[c] = b[c] - mean[c] * scale[c];
    }
    ggml_backend_tensor_set(norm_scale_[static_cast<std::size_t>(i)], scale.data(), 0, scale.size() * sizeof(float));
    ggml_backend_tensor_set(norm_shift_[static_cast<std::size_t>(i)], shift.data(), 0, shift.size() * sizeof(float));
  }
}

FastConformerEncoder::~FastConformerEncoder() {
  // The buffer came from the backend, so it goes first. The null checks cover a constructor that
  // returned early.
  if (folded_buffer_) ggml_backend_buffer_free(folded_buffer_);
  if (folded_) ggml_free(folded_);
  if (backend_) ggml_backend_free(backend_);
}

ggml_tensor* FastConformerEncoder::bias(const std::string& name) const {
  // Null tells callers to skip the addition, and the name is then not looked up. Layer norms and
  // the subsampling stage call `weight` directly, so their biases are needed whatever this setting
  // says.
  return model_->settings().biases ? weight(name) : nullptr;
}

frames::Result<EncoderOutput> FastConformerEncoder::encode(std::span<const float> samples, std::stop_token cancel) {
  const auto& s = model_->settings();
  // A whole number of encoder frames, in samples: hop 160 and subsampling 8 give 480,000.
  const std::size_t piece = static_cast<std::size_t>(s.hop) * static_cast<std::size_t>(s.subsampling) * kPieceFrames;
  EncoderOutput out;
  if (samples.empty()) return out;
  std::size_t start = 0;
  // Strictly greater, so at least one sample is left for the last call, and a buffer of exactly
  // one piece keeps its final frame. With 480,000-sample pieces, 1,000,000 samples run as two
  // pieces and a rest of 40,000.
  while (samples.size() - start > piece) {
    // Each piece stands alone: any feature normalisation covers just its own frames, and attention
    // and convolutions do not reach across the cut.
    auto part = TRY(encode_piece(samples.subspan(start, piece), cancel));
    // A piece on frame boundaries gives one frame past its end, which the next piece covers.
    part.values.resize(static_cast<std::size_t>(kPieceFrames * s.width));
    out.values.insert(out.values.end(), part.values.begin(), part.values.end());
    out.frames += kPieceFrames;
    start += piece;
  }
  auto last = TRY(encode_piece(samples.subspan(start), cancel));
  out.values.insert(out.values.end(), last.values.begin(), last.values.end());
  out.frames += last.frames;
  return out;
}

frames::Result<EncoderOutput> FastConformerEncoder::encode_piece(std::span<const float> samples,
                                                                 std::stop_token& cancel) {
  if (backend_ == nullptr) return frames::Failure::runtime("vocabulary model: the CPU backend cannot start");
  if (cancel.stop_requested()) return frames::Failure::cancellation();
  const auto& s = model_->settings();
  const auto mel = features_.compute(samples);
  // `compute` sizes its output by the same count, so the copy into `input` fits exactly.
  const std::int64_t mel_frames = features_.frame_count(std::ssize(samples));

  ggml_init_params params{ggml_tensor_overhead() * kMaxNodes + ggml_graph_overhead_custom(kMaxNodes, false), nullptr,
                          true};
  std::unique_ptr<ggml_context, decltype(&ggml_free)> ctx(ggml_init(params), ggml_free);
  Graph g{ctx.get()};
  ggml_context* c = ctx.get();

  ggml_tensor* input = ggml_new_tensor_4d(c, GGML_TYPE_F32, s.mels, mel_frames, 1, 1);
  ggml_set_input(input);
  auto conv_bias = [&](ggml_tensor* x, const std::string& name) {
    return ggml_add(c, x, ggml_reshape_4d(c, weight(name), 1, 1, ggml_nelements(weight(name)), 1));
  };
  // Direct convolutions compute in 32 bits; ggml_conv_2d's unfolding rounds to 16 and was slower.
  ggml_tensor* x = ggml_conv_2d_direct(c, g.f32(weight("encoder.pre_encode.conv.0.weight")), input, 2, 2, 1, 1, 1, 1);
  x = ggml_relu(c, conv_bias(x, "encoder.pre_encode.conv.0.bias"));
  // Number 0 is the full convolution; each round then takes a depthwise, a pointwise and one
  // number for the ReLU, which has no weights. Subsampling 8 runs f = 4 and f = 2, reading 2, 3, 5
  // and 6.
  int index = 2;
  for (int f = s.subsampling / 2; f > 1; f /= 2, index += 3) {
    const std::string depthwise = "encoder.pre_encode.conv." + std::to_string(index);
    const std::string pointwise = "encoder.pre_encode.conv." + std::to_string(index + 1);
    x = ggml_conv_2d_dw_direct(c, g.f32(weight(depthwise + ".weight")), x, 2, 2, 1, 1, 1, 1);
    x = conv_bias(x, depthwise + ".bias");
    x = ggml_conv_2d_direct(c, g.f32(weight(pointwise + ".weight")), x, 1, 1, 0, 0, 1, 1);
    x = ggml_relu(c, conv_bias(x, pointwise + ".bias"));
  }
  // [bands, frames, channels] to one row of channels x bands per frame, bands fastest.
  const std::int64_t frames = x->ne[1];
  // The copy makes the permuted data contiguous, which the reshape needs.
  x = ggml_cont(c, ggml_permute(c, x, 0, 2, 1, 3));
  x = ggml_reshape_2d(c, x, x->ne[0] * x->ne[1], frames);
  x = ggml_add(c, ggml_mul_mat(c, weight("encoder.pre_encode.out.weight"), x), weight("encoder.pre_encode.out.bias"));
  if (s.scale_input) x = ggml_scale(c, x, std::sqrt(static_cast<float>(s.width)));

  ggml_tensor* positions = ggml_new_tensor_2d(c, GGML_TYPE_F32, s.width, 2 * frames - 1);
  ggml_set_input(positions);
  for (int i = 0; i < s.layers; ++i) x = layer(g, i, x, positions);
  // Keeps the result's memory from being reused, so it can be read after the run.
  ggml_set_output(x);

  ggml_cgraph* graph = ggml_new_graph_custom(c, kMaxNodes, false);
  ggml_build_forward_expand(graph, x);
  // Owns the memory behind the graph's results, so it must live until the output is copied out.
  // The inputs can be written only once it has placed them.
  std::unique_ptr<ggml_gallocr, decltype(&ggml_gallocr_free)> allocator(
      ggml_gallocr_new(ggml_backend_get_default_buffer_type(backend_)), ggml_gallocr_free);
  if (!ggml_gallocr_alloc_graph(allocator.get(), graph))
    return frames::Failure::runtime("vocabulary model: no memory for the encoder graph");
  ggml_backend_tensor_set(input, mel.data(), 0, mel.size() * sizeof(float));
  const auto table = relative_positions(frames, s.width);
  ggml_backend_tensor_set(positions, table.data(), 0, table.size() * sizeof(float));
  // The token dies with the `encode` call while the backend lives on, so the callback is removed
  // straight after the run.
  compute::set_abort_callback(backend_, encoder_stopped, &cancel);
  const auto status = ggml_backend_graph_compute(backend_, graph);
  compute::set_abort_callback(backend_, nullptr, nullptr);
  // Comes before the status check because a stopped run also ends without success and would be
  // reported as an encoder failure.
  if (cancel.stop_requested()) return frames::Failure::cancellation();
  if (status != GGML_STATUS_SUCCESS) return frames::Failure::runtime("vocabulary model: the encoder failed");
  EncoderOutput out;
  out.frames = frames;
  out.values.resize(static_cast<std::size_t>(frames * s.width));
  ggml_backend_tensor_get(x, out.values.data(), 0, out.values.size() * sizeof(float));
  return out;
}

ggml_tensor* FastConformerEncoder::layer(Graph& g, int index, ggml_tensor* x, ggml_tensor* positions) const {
  ggml_context* c = g.ctx;
  const std::string p = "encoder.layers." + std::to_string(index) + ".";
  auto norm = [&](ggml_tensor* v, const std::string& name) {
    return ggml_add(c, ggml_mul(c, ggml_norm(c, v, kNormEpsilon), weight(p + name + ".weight")),
                    weight(p + name + ".bias"));
  };
  auto linear = [&](ggml_tensor* v, const std::string& name) {
    ggml_tensor* y = ggml_mul_mat(c, weight(p + name + ".weight"), v);
    if (ggml_tensor* b = bias(p + name + ".bias")) y = ggml_add(c, y, b);
    return y;
  };
  auto feed_forward = [&](ggml_tensor* v, const std::string& name) {
    return linear(ggml_silu(c, linear(v, name + ".linear1")), name + ".linear2");
  };
  // Each branch normalises its own input and adds to the unnormalised x; only the closing norm
  // applies to the sum itself.
  x = ggml_add(c, x, ggml_scale(c, feed_forward(norm(x, "norm_feed_forward1"), "feed_forward1"), 0.5F));
  x = ggml_add(c, x, attention(g, p, norm(x, "norm_self_att"), positions));
  x = ggml_add(c, x, convolution(g, index, p, norm(x, "norm_conv")));
  x = ggml_add(c, x, ggml_scale(c, feed_forward(norm(x, "norm_feed_forward2"), "feed_forward2"), 0.5F));
  return norm(x, "norm_out");
}

ggml_tensor* FastConformerEncoder::attention(Graph& g, const std::string& p, ggml_tensor* x,
                                             ggml_tensor* positions) const {
  ggml_context* c = g.ctx;
  const auto& s = model_->settings();
  // The width must divide evenly by the heads, or the reshapes below do not match the element
  // count.
  const std::int64_t heads = s.heads, head_width = s.width / s.heads, frames = x->ne[1];
  auto linear = [&](ggml_tensor* v, const std::string& name) {
    ggml_tensor* y = ggml_mul_mat(c, weight(p + "self_attn." + name + ".weight"), v);
    if (ggml_tensor* b = bias(p + "self_attn." + name + ".bias")) y = ggml_add(c, y, b);
    return y;
  };
  // [head width, heads, rows] to [head width, rows, heads].
  auto by_head = [&](ggml_tensor* v) { return ggml_cont(c, ggml_permute(c, v, 0, 2, 1, 3)); };
  ggml_tensor* q = ggml_reshape_3d(c, linear(x, "linear_q"), head_width, heads, frames);
  ggml_tensor* k = ggml_reshape_3d(c, linear(x, "linear_k"), head_width, heads, frames);
  ggml_tensor* v = ggml_reshape_3d(c, linear(x, "linear_v"), head_width, heads, frames);
  ggml_tensor* pos = ggml_mul_mat(c, weight(p + "self_attn.linear_pos.weight"), positions);
  pos = by_head(ggml_reshape_3d(c, pos, head_width, heads, pos->ne[1]));
  ggml_tensor* content_bias = ggml_reshape_3d(c, weight(p + "self_attn.pos_bias_u"), head_width, heads, 1);
  ggml_tensor* position_bias = ggml_reshape_3d(c, weight(p + "self_attn.pos_bias_v"), head_width, heads, 1);
  // The score is a sum of two products, (q + content bias) with the key and (q + position bias)
  // with the position, hence two versions of the query.
  ggml_tensor* q_content = by_head(ggml_add(c, q, content_bias));
  ggml_tensor* q_position = by_head(ggml_add(c, q, position_bias));

  ggml_tensor* content = ggml_mul_mat(c, by_head(k), q_content);  // [keys, queries, heads]
  ggml_tensor* relative = ggml_mul_mat(c, pos, q_position);       // [2T - 1, queries, heads]
  // The relative shift: query i, key j reads relative row T - 1 - i + j.
  ggml_tensor* shifted = ggml_view_3d(c, relative, frames, frames, heads, relative->nb[1] - relative->nb[0],
                                      relative->nb[2], static_cast<std::size_t>(frames - 1) * relative->nb[0]);
  // With T = 3, rows of five are read from offset 2 with a stride of four, so each query starts
  // one column earlier: query 0 reads columns 2 to 4 and query 2 reads 0 to 2. Entry (i, j) thus
  // gets position i - j.
  ggml_tensor* scores = ggml_add(c, content, ggml_cont(c, shifted));
  // The scale is applied before the softmax, 1/8 for a head width of 64. No mask is passed, so
  // each frame attends to the whole piece.
  scores = ggml_soft_max_ext(c, scores, nullptr, 1.0F / std::sqrt(static_cast<float>(head_width)), 0.0F);
  // Puts the rows first because ggml_mul_mat sums over the first dimension, which in `scores` is
  // the keys.
  ggml_tensor* values = ggml_cont(c, ggml_permute(c, v, 1, 2, 0, 3));  // [rows, head width, heads]
  ggml_tensor* mixed = ggml_mul_mat(c, values, scores);                // [head width, queries, heads]
  // Brings the heads of one frame next to each other, so the reshape joins them into one row.
  mixed = ggml_cont(c, ggml_permute(c, mixed, 0, 2, 1, 3));
  return linear(ggml_reshape_2d(c, mixed, s.width, frames), "linear_out");
}

ggml_tensor* FastConformerEncoder::convolution(Graph& g, int index, const std::string& p, ggml_tensor* x) const {
  ggml_context* c = g.ctx;
  const auto& s = model_->settings();
  const std::int64_t width = s.width, frames = x->ne[1];
  auto pointwise = [&](ggml_tensor* v, const std::string& name, std::int64_t out) {
    ggml_tensor* w = weight(p + "conv." + name + ".weight");
    // A convolution one frame wide is a matrix product per frame, so its kernel serves as a
    // [width, out] matrix.
    ggml_tensor* y = ggml_mul_mat(c, ggml_reshape_2d(c, w, width, out), v);
    if (ggml_tensor* b = bias(p + "conv." + name + ".bias")) y = ggml_add(c, y, b);
    return y;
  };
  ggml_tensor* h = pointwise(x, "pointwise_conv1", 2 * width);
  ggml_tensor* signal = ggml_cont(c, ggml_view_2d(c, h, width, frames, h->nb[1], 0));
  // The second half of the doubled channels, hence the offset of `width` elements; its sigmoid
  // scales the first half.
  ggml_tensor* gate = ggml_cont(c, ggml_view_2d(c, h, width, frames, h->nb[1], width * ggml_element_size(h)));
  h = ggml_mul(c, signal, ggml_sigmoid(c, gate));
  // Depthwise over time: frames become the image width, channels the image channels.
  h = ggml_reshape_4d(c, ggml_cont(c, ggml_transpose(c, h)), frames, 1, width, 1);
  ggml_tensor* kernel = ggml_reshape_4d(c, g.f32(weight(p + "conv.depthwise_conv.weight")), s.conv_kernel, 1, 1, width);
  // This padding keeps the frame count for an odd kernel: 9 gets 4 on each side. An even one would
  // lose a frame and break the reshape that follows.
  h = ggml_conv_2d_dw_direct(c, kernel, h, 1, 1, (s.conv_kernel - 1) / 2, 0, 1, 1);
  h = ggml_cont(c, ggml_transpose(c, ggml_reshape_2d(c, h, frames, width)));
  if (ggml_tensor* b = bias(p + "conv.depthwise_conv.bias")) h = ggml_add(c, h, b);
  // Applies the batch norm folded by the constructor; channels are the first dimension again, so
  // one scale and shift serve all frames.
  h = ggml_add(c, ggml_mul(c, h, norm_scale_[static_cast<std::size_t>(index)]),
               norm_shift_[static_cast<std::size_t>(index)]);
  return pointwise(ggml_silu(c, h), "pointwise_conv2", width);
}

}  // namespace speech::recognition::ctc
