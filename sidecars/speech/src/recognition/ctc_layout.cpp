/*
 * Derives from the settings alone which tensors a model file has to hold, with their sizes and
 * type rule, and how many encoder frames a buffer yields. Both functions halve the subsampling
 * factor down to 1 and round sizes up at each step, so the projection's input and the frame count
 * follow the same rule.
 */
#include "recognition/ctc_layout.hpp"

namespace speech::recognition::ctc {

// `heads` must not be zero, and `classes` counts the blank.
std::vector<TensorLayout> ctc_model_tensors(const Settings& s, std::int64_t classes) {
  const std::int64_t c = s.subsampling_channels;
  const std::int64_t d = s.width;
  const std::int64_t ff = s.feed_forward;
  std::int64_t bands = s.mels;
  // The mel axis shrinks with each stride-2 stage: 80 bands at subsampling 8 go 80, 40, 20, 10, so
  // the projection takes 10 values per channel.
  for (int f = s.subsampling; f > 1; f /= 2) bands = (bands - 1) / 2 + 1;
  std::vector<TensorLayout> out;
  // Without `float_only` a tensor may be stored in another type, such as a quantised one.
  auto add = [&](std::string name, std::vector<std::int64_t> sizes, bool float_only = false) {
    out.push_back({std::move(name), std::move(sizes), float_only});
  };
  add("preprocessor.featurizer.fb", {s.fft / 2 + 1, s.mels, 1}, true);
  add("preprocessor.featurizer.window", {s.window}, true);
  // Depthwise-separable subsampling: a full 3x3 convolution, then per further halving a depthwise
  // 3x3 and a pointwise 1x1, then the projection to the model width.
  add("encoder.pre_encode.conv.0.weight", {3, 3, 1, c});
  add("encoder.pre_encode.conv.0.bias", {c}, true);
  // Positions in the file's numbering, which steps by three per stage. Subsampling 8 gives 2 and
  // 3, then 5 and 6; subsampling 2 adds no stage here.
  int index = 2;
  for (int f = s.subsampling / 2; f > 1; f /= 2, index += 3) {
    add("encoder.pre_encode.conv." + std::to_string(index) + ".weight", {3, 3, 1, c});
    add("encoder.pre_encode.conv." + std::to_string(index) + ".bias", {c}, true);
    add("encoder.pre_encode.conv." + std::to_string(index + 1) + ".weight", {1, 1, c, c});
    add("encoder.pre_encode.conv." + std::to_string(index + 1) + ".bias", {c}, true);
  }
  add("encoder.pre_encode.out.weight", {c * bands, d});
  add("encoder.pre_encode.out.bias", {d}, true);
  const std::int64_t head_width = d / s.heads;
  for (int i = 0; i < s.layers; ++i) {
    const std::string p = "encoder.layers." + std::to_string(i) + ".";
    for (const char* norm : {"norm_feed_forward1", "norm_self_att", "norm_conv", "norm_feed_forward2", "norm_out"}) {
      add(p + norm + ".weight", {d}, true);
      add(p + norm + ".bias", {d}, true);
    }
    for (const char* ffn : {"feed_forward1", "feed_forward2"}) {
      add(p + ffn + ".linear1.weight", {d, ff});
      add(p + ffn + ".linear2.weight", {ff, d});
      if (s.biases) {
        add(p + ffn + ".linear1.bias", {ff}, true);
        add(p + ffn + ".linear2.bias", {d}, true);
      }
    }
    for (const char* linear : {"linear_q", "linear_k", "linear_v", "linear_out"}) {
      add(p + "self_attn." + linear + ".weight", {d, d});
      if (s.biases) add(p + "self_attn." + linear + ".bias", {d}, true);
    }
    // Has no bias entry even when `biases` is set.
    add(p + "self_attn.linear_pos.weight", {d, d});
    add(p + "self_attn.pos_bias_u", {head_width, s.heads}, true);
    add(p + "self_attn.pos_bias_v", {head_width, s.heads}, true);
    // Gives 2 * d channels while the depthwise step takes d, so the graph has to halve them in
    // between.
    add(p + "conv.pointwise_conv1.weight", {1, d, 2 * d});
    add(p + "conv.depthwise_conv.weight", {s.conv_kernel, 1, d});
    add(p + "conv.pointwise_conv2.weight", {1, d, d});
    if (s.biases) {
      add(p + "conv.pointwise_conv1.bias", {2 * d}, true);
      add(p + "conv.depthwise_conv.bias", {d}, true);
      add(p + "conv.pointwise_conv2.bias", {d}, true);
    }
    for (const char* bn : {"weight", "bias", "running_mean", "running_var"})
      add(p + "conv.batch_norm." + bn, {d}, true);
  }
  add("ctc_decoder.decoder_layers.0.weight", {1, d, classes}, true);
  add("ctc_decoder.decoder_layers.0.bias", {classes}, true);
  return out;
}

// One second at 16 kHz with hop 160 and subsampling 8 gives 101 mel frames, then 51, 26 and 13.
// Empty audio gives 0 instead of the single frame the formula would yield, and a zero hop never
// reaches the division.
std::int64_t ctc_frame_count(std::int64_t samples, const Settings& settings) {
  if (samples <= 0 || settings.hop <= 0) return 0;
  std::int64_t frames = samples / settings.hop + 1;
  for (int f = settings.subsampling; f > 1; f /= 2) frames = (frames - 1) / 2 + 1;
  return frames;
}

}  // namespace speech::recognition::ctc
