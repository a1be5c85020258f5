#include "recognition/parakeet_layout.hpp"

#include <utility>

namespace speech::recognition::parakeet {

std::vector<TensorLayout> parakeet_tensors(const Settings& s) {
  const ggml_type matrix = ggml_ftype_to_ggml_type(ggml_ftype(s.file_type % GGML_QNT_VERSION_FACTOR));
  // The engine keeps the predictor and joint matrices in f32 when their width does not fill the
  // quantisation blocks.
  const auto block = ggml_blck_size(matrix);
  const ggml_type predictor = block > 1 && s.predictor_width % block != 0 ? GGML_TYPE_F32 : matrix;
  const std::int64_t d = s.width, c = s.subsampling_channels, p = s.predictor_width;
  const std::int64_t joint = std::int64_t(s.vocabulary) + s.durations + 1;  // pieces, durations, blank
  std::vector<TensorLayout> out;
  auto add = [&](std::string name, std::vector<std::int64_t> sizes, ggml_type type = GGML_TYPE_F32) {
    out.push_back({std::move(name), std::move(sizes), type});
  };
  add("encoder.pre_encode.out.weight", {(s.mels / s.subsampling) * c, d}, matrix);
  add("encoder.pre_encode.out.bias", {d});
  for (const char* conv : {"0", "2", "3", "5", "6"}) {
    const std::string n = std::string("encoder.pre_encode.conv.") + conv;
    const bool pointwise = conv[0] == '3' || conv[0] == '6';
    add(n + ".weight", pointwise ? std::vector<std::int64_t>{1, 1, c, c} : std::vector<std::int64_t>{3, 3, 1, c});
    add(n + ".bias", {1, 1, c, 1});
  }
  for (int l = 0; l < s.layers; ++l) {
    const std::string n = "encoder.layers." + std::to_string(l) + ".";
    auto norm = [&](const std::string& part) {
      add(n + part + ".weight", {d});
      add(n + part + ".bias", {d});
    };
    norm("norm_feed_forward1");
    add(n + "feed_forward1.linear1.weight", {d, 4 * d}, matrix);
    add(n + "feed_forward1.linear2.weight", {4 * d, d}, matrix);
    norm("norm_conv");
    add(n + "conv.pointwise_conv1.weight", {d, 2 * d}, matrix);
    add(n + "conv.depthwise_conv.weight", {s.conv_kernel, d});
    for (const char* part : {"weight", "bias", "running_mean", "running_var"}) add(n + "conv.batch_norm." + part, {d});
    add(n + "conv.batch_norm.num_batches_tracked", {1}, GGML_TYPE_I32);
    add(n + "conv.pointwise_conv2.weight", {d, d}, matrix);
    norm("norm_self_att");
    add(n + "self_attn.pos_bias_u", {d / s.heads, s.heads});
    add(n + "self_attn.pos_bias_v", {d / s.heads, s.heads});
    for (const char* m : {"linear_q", "linear_k", "linear_v", "linear_out", "linear_pos"})
      add(n + "self_attn." + m + ".weight", {d, d}, matrix);
    norm("norm_feed_forward2");
    add(n + "feed_forward2.linear1.weight", {d, 4 * d}, matrix);
    add(n + "feed_forward2.linear2.weight", {4 * d, d}, matrix);
    norm("norm_out");
  }
  add("decoder.prediction.embed.weight", {p, std::int64_t(s.vocabulary) + 1}, predictor);
  for (int l = 0; l < s.predictor_layers; ++l) {
    const std::string n = "decoder.prediction.dec_rnn.lstm.";
    add(n + "weight_ih_l" + std::to_string(l), {p, 4 * p}, predictor);
    add(n + "weight_hh_l" + std::to_string(l), {p, 4 * p}, predictor);
    add(n + "bias_h_l" + std::to_string(l), {4 * p});
  }
  add("joint.pred.weight", {p, p}, predictor);
  add("joint.pred.bias", {p});
  add("joint.enc.weight", {d, p}, matrix);
  add("joint.enc.bias", {p});
  add("joint.joint_net.2.weight", {p, joint}, predictor);
  add("joint.joint_net.2.bias", {joint});
  return out;
}

}  // namespace speech::recognition::parakeet
