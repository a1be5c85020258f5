// Writes a vocabulary model with random weights as a GGUF file in its hosted converter's layout:
// the checkpoint's own tensor names (the encoder and CTC output layer of ctc_model_tensors, the
// transducer's predictor and joint it also carries), the featuriser's mel filter bank and window
// as tensors, 8-bit blocks (Q8_0) on the large linear weights the converter quantises and 32-bit
// floats elsewhere, the settings under `parakeet.*`, and the pieces without the blank, whose id
// follows them. Two sizes: tiny (8 wide, one layer, 66 pieces) for fast tests, and the real widths
// (512 wide, 80 mels, 1,024 pieces, 256 subsampling channels, kernel 9) with two layers for shapes
// and memory. What it hears is noise; the shapes, the vocabulary and the arithmetic are real.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <numbers>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"
#include "recognition/ctc_layout.hpp"

namespace speech::testing {

struct CtcShape {
  recognition::ctc::Settings settings{.layers = 1,
                                      .width = 8,
                                      .heads = 2,
                                      .feed_forward = 16,
                                      .conv_kernel = 3,
                                      .subsampling = 8,
                                      .subsampling_channels = 4,
                                      .position_limit = 5000,
                                      .biases = true,
                                      .scale_input = true,
                                      .mels = 16,
                                      .sample_rate = 16000,
                                      .fft = 512,
                                      .window = 400,
                                      .hop = 160};
  std::int32_t pieces = 66;     // at least the spelled pieces below; the rest are filler
  std::int32_t predictor = 16;  // the transducer's prediction and joint widths
  bool with_head = true;
  bool blank_piece = false;  // list "<blank>" as the last piece, as another converter does
  std::uint32_t seed = 7;
  // Lets a test break the file: rename or reshape a tensor (an empty name drops it).
  std::function<void(recognition::ctc::TensorLayout&)> alter = {};
  // Lets a test change the metadata after it is written.
  std::function<void(gguf_context*)> alter_metadata = {};
};

inline CtcShape tiny_ctc_shape() { return {}; }

inline CtcShape real_width_ctc_shape() {
  CtcShape s;
  s.settings.layers = 2;
  s.settings.width = 512;
  s.settings.heads = 8;
  s.settings.feed_forward = 2048;
  s.settings.conv_kernel = 9;
  s.settings.subsampling_channels = 256;
  s.settings.mels = 80;
  s.pieces = 1024;
  s.predictor = 640;
  return s;
}

// The pieces every test model spells with: control pieces, the word mark, small letters, merges
// ranked by score (higher merges first), as a SentencePiece BPE model lists them, then capitals.
inline std::vector<std::string> ctc_test_pieces(std::int32_t count) {
  std::vector<std::string> out = {"<unk>", "\xE2\x96\x81"};
  for (char c = 'a'; c <= 'z'; ++c) out.emplace_back(1, c);
  out.push_back("'");
  for (const char* merge : {"\xE2\x96\x81"
                            "t",
                            "he",
                            "\xE2\x96\x81"
                            "the",
                            "er",
                            "\xE2\x96\x81"
                            "s",
                            "ap",
                            "\xE2\x96\x81"
                            "th",
                            "\xE2\x96\x81"
                            "a",
                            "an", "in",
                            "\xE2\x96\x81"
                            "in"})
    out.emplace_back(merge);
  for (char c = 'A'; c <= 'Z'; ++c) out.emplace_back(1, c);
  // Appended, not "#" + text: GCC 12 warns about the operator's copy when optimising.
  for (auto i = static_cast<std::int32_t>(out.size()); i < count; ++i)
    out.push_back(std::string("#").append(std::to_string(i)));
  out.resize(static_cast<std::size_t>(count));
  return out;
}

// The converter quantises only the linear weights ggml multiplies directly, and only when their rows
// are whole 32-value blocks.
inline bool ctc_quantised(const recognition::ctc::TensorLayout& t) {
  const std::string& n = t.name;
  bool linear = n == "encoder.pre_encode.out.weight" || n == "joint.enc.weight" || n == "joint.pred.weight";
  for (const char* part :
       {".feed_forward1.linear1.weight", ".feed_forward1.linear2.weight", ".feed_forward2.linear1.weight",
        ".feed_forward2.linear2.weight", ".self_attn.linear_q.weight", ".self_attn.linear_k.weight",
        ".self_attn.linear_v.weight", ".self_attn.linear_out.weight", ".self_attn.linear_pos.weight"})
    linear = linear || (n.starts_with("encoder.layers.") && n.ends_with(part));
  return linear && t.sizes.size() >= 2 && t.sizes[0] >= 32 && t.sizes[1] >= 32 && t.sizes[0] % 32 == 0;
}

// The featuriser's buffers as the checkpoint holds them: a Slaney-normalised mel filter bank
// (Slaney's mel scale, 0 Hz to half the sample rate) and a symmetric Hann window.
inline std::vector<float> ctc_filter_bank(const recognition::ctc::Settings& s) {
  const auto to_mel = [](double hz) {
    return hz < 1000.0 ? hz * 3.0 / 200.0 : 15.0 + std::log(hz / 1000.0) / (std::log(6.4) / 27.0);
  };
  const auto to_hz = [](double mel) {
    return mel < 15.0 ? mel * 200.0 / 3.0 : 1000.0 * std::exp((std::log(6.4) / 27.0) * (mel - 15.0));
  };
  const std::size_t bins = std::size_t(s.fft) / 2 + 1, mels = std::size_t(s.mels);
  std::vector<double> edges(mels + 2);
  const double top = to_mel(s.sample_rate / 2.0);
  for (std::size_t m = 0; m < edges.size(); ++m) edges[m] = to_hz(top * double(m) / double(mels + 1));
  std::vector<float> out(mels * bins, 0.0F);
  for (std::size_t m = 0; m < mels; ++m)
    for (std::size_t k = 0; k < bins; ++k) {
      const double hz = double(k) * s.sample_rate / s.fft;
      const double rising = (hz - edges[m]) / (edges[m + 1] - edges[m]);
      const double falling = (edges[m + 2] - hz) / (edges[m + 2] - edges[m + 1]);
      out[m * bins + k] = float(std::max(0.0, std::min(rising, falling)) * 2.0 / (edges[m + 2] - edges[m]));
    }
  return out;
}

inline std::vector<float> ctc_window(const recognition::ctc::Settings& s) {
  std::vector<float> out(std::size_t(s.window), 1.0F);
  for (std::size_t n = 0; s.window > 1 && n < out.size(); ++n)
    out[n] = float(0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * double(n) / double(s.window - 1)));
  return out;
}

inline void write_ctc_model(const std::filesystem::path& file, const CtcShape& shape = {}) {
  std::filesystem::create_directories(file.parent_path());
  const auto& s = shape.settings;
  auto pieces = ctc_test_pieces(shape.pieces);
  const std::int64_t classes = shape.pieces + 1;
  if (shape.blank_piece) pieces.emplace_back("<blank>");
  auto tensors = recognition::ctc::ctc_model_tensors(s, classes);
  if (!shape.with_head) std::erase_if(tensors, [](const auto& t) { return t.name.starts_with("ctc_decoder."); });
  // The transducer half, which the vocabulary model never reads.
  const std::int64_t p = shape.predictor;
  const std::vector<recognition::ctc::TensorLayout> transducer = {
      {"decoder.prediction.embed.weight", {p, classes}},
      {"decoder.prediction.dec_rnn.lstm.weight_ih_l0", {p, 4 * p}},
      {"decoder.prediction.dec_rnn.lstm.weight_hh_l0", {p, 4 * p}},
      {"decoder.prediction.dec_rnn.lstm.bias_ih_l0", {4 * p}},
      {"decoder.prediction.dec_rnn.lstm.bias_hh_l0", {4 * p}},
      {"joint.pred.weight", {p, p}},
      {"joint.pred.bias", {p}},
      {"joint.enc.weight", {s.width, p}},
      {"joint.enc.bias", {p}},
      {"joint.joint_net.2.weight", {p, classes + 5}},
      {"joint.joint_net.2.bias", {classes + 5}},
  };
  tensors.insert(tensors.end(), transducer.begin(), transducer.end());
  std::size_t bytes = 0;
  for (auto& t : tensors) {
    if (shape.alter) shape.alter(t);
    std::int64_t n = 1;
    for (auto d : t.sizes) n *= d;
    bytes += static_cast<std::size_t>(n) * sizeof(float);
  }
  ggml_init_params params{bytes + tensors.size() * (ggml_tensor_overhead() + 64), nullptr, false};
  ggml_context* ctx = ggml_init(params);
  gguf_context* out = gguf_init_empty();
  gguf_set_val_str(out, "general.architecture", "parakeet");
  gguf_set_val_str(out, "general.name", "nvidia/parakeet-tdt_ctc-110m");
  gguf_set_val_str(out, "parakeet.arch", "hybrid_tdt_ctc");
  const std::pair<const char*, std::int32_t> encoder[] = {
      {"parakeet.encoder.feat_in", s.mels},        {"parakeet.encoder.d_model", s.width},
      {"parakeet.encoder.n_layers", s.layers},     {"parakeet.encoder.n_heads", s.heads},
      {"parakeet.encoder.ff_dim", s.feed_forward}, {"parakeet.encoder.conv_kernel", s.conv_kernel},
  };
  for (const auto& [key, value] : encoder) gguf_set_val_u32(out, key, static_cast<std::uint32_t>(value));
  gguf_set_val_str(out, "parakeet.encoder.conv_norm_type", "batch_norm");
  gguf_set_val_u32(out, "parakeet.encoder.subsampling_factor", static_cast<std::uint32_t>(s.subsampling));
  gguf_set_val_u32(out, "parakeet.encoder.subsampling_conv_channels",
                   static_cast<std::uint32_t>(s.subsampling_channels));
  gguf_set_val_bool(out, "parakeet.encoder.xscaling", s.scale_input);
  gguf_set_val_u32(out, "parakeet.encoder.pos_emb_max_len", static_cast<std::uint32_t>(s.position_limit));
  gguf_set_val_bool(out, "parakeet.encoder.use_bias", s.biases);
  const std::pair<const char*, std::int32_t> preprocessor[] = {
      {"parakeet.preprocessor.sample_rate", s.sample_rate},
      {"parakeet.preprocessor.n_mels", s.mels},
      {"parakeet.preprocessor.n_fft", s.fft},
      {"parakeet.preprocessor.win_length", s.window},
      {"parakeet.preprocessor.hop_length", s.hop},
  };
  for (const auto& [key, value] : preprocessor) gguf_set_val_u32(out, key, static_cast<std::uint32_t>(value));
  gguf_set_val_f32(out, "parakeet.preprocessor.preemph", s.pre_emphasis);
  gguf_set_val_f32(out, "parakeet.preprocessor.mag_power", 2.0F);
  gguf_set_val_str(out, "parakeet.preprocessor.normalize", s.normalise_features ? "per_feature" : "none");
  gguf_set_val_f32(out, "parakeet.preprocessor.log_zero_guard", s.log_floor);
  gguf_set_val_u32(out, "parakeet.vocab_size", static_cast<std::uint32_t>(shape.pieces));
  gguf_set_val_u32(out, "parakeet.blank_id", static_cast<std::uint32_t>(shape.pieces));
  std::vector<const char*> texts;
  for (const auto& piece : pieces) texts.push_back(piece.c_str());
  gguf_set_arr_str(out, "parakeet.tokenizer.pieces", texts.data(), texts.size());
  gguf_set_val_u32(out, "parakeet.decoder.pred_hidden", static_cast<std::uint32_t>(p));
  gguf_set_val_u32(out, "parakeet.decoder.pred_rnn_layers", 1);
  gguf_set_val_u32(out, "parakeet.joint.joint_hidden", static_cast<std::uint32_t>(p));
  gguf_set_val_str(out, "parakeet.joint.activation", "relu");
  gguf_set_val_u32(out, "parakeet.decoding.max_symbols", 10);
  const std::int32_t durations[] = {0, 1, 2, 3, 4};
  gguf_set_arr_data(out, "parakeet.tdt.durations", GGUF_TYPE_INT32, durations, 5);
  if (shape.alter_metadata) shape.alter_metadata(out);

  std::mt19937 random(shape.seed);
  std::uniform_real_distribution<float> spread(-1.0F, 1.0F);
  const auto fixed = [&](const std::string& name) -> std::vector<float> {
    if (name == "preprocessor.featurizer.fb") return ctc_filter_bank(s);
    if (name == "preprocessor.featurizer.window") return ctc_window(s);
    return {};
  };
  for (const auto& t : tensors) {
    if (t.name.empty()) continue;
    std::int64_t ne[4] = {1, 1, 1, 1};
    for (std::size_t i = 0; i < t.sizes.size(); ++i) ne[i] = t.sizes[i];
    const auto type = ctc_quantised(t) ? GGML_TYPE_Q8_0 : GGML_TYPE_F32;
    ggml_tensor* tensor = ggml_new_tensor(ctx, type, int(t.sizes.size()), ne);
    ggml_set_name(tensor, t.name.c_str());
    const auto n = ggml_nelements(tensor);
    std::vector<float> values = fixed(t.name);
    if (values.size() != std::size_t(n)) {
      values.assign(std::size_t(n), 0.0F);
      const std::int64_t fan_in = t.sizes.size() > 1 ? n / t.sizes.back() : 1;
      for (auto& v : values) {
        v = spread(random);
        if (t.name.ends_with("running_var") ||
            (t.float_only && t.name.ends_with(".weight") && t.name.find("norm") != std::string::npos))
          v = 1.0F + 0.1F * v;
        else if (!t.float_only || t.name == "ctc_decoder.decoder_layers.0.weight")
          v *= std::sqrt(3.0F / float(fan_in));
        else
          v *= 0.1F;
      }
    }
    if (type == GGML_TYPE_F32)
      std::copy(values.begin(), values.end(), static_cast<float*>(tensor->data));
    else
      ggml_quantize_chunk(type, values.data(), tensor->data, 0, n / ne[0], ne[0], nullptr);
    gguf_add_tensor(out, tensor);
  }
  if (!gguf_write_to_file(out, file.c_str(), false)) throw std::runtime_error("cannot write " + file.string());
  gguf_free(out);
  ggml_free(ctx);
}

}  // namespace speech::testing
