// Writes a vocabulary model with random weights as a GGUF file in the hosted runtime's layout:
// the encoder and CTC output layer of ctc_model_tensors, the predictor and joint of the
// transducer half it also carries, the settings and a SentencePiece vocabulary in the metadata.
// Two sizes: tiny (8 wide, one layer, 66 pieces) for fast tests, and the real widths (512 wide,
// 80 mels, 1,024 pieces, 256 subsampling channels, kernel 9) with two layers for shapes and memory.
// What it hears is noise; the shapes, the vocabulary and the arithmetic are real.
#pragma once

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  std::int32_t pieces = 66;  // at least the spelled pieces below; the rest are filler
  bool half_precision = false;
  bool with_head = true;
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
  s.half_precision = true;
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
  for (auto i = static_cast<std::int32_t>(out.size()); i < count; ++i) out.push_back("#" + std::to_string(i));
  out.resize(static_cast<std::size_t>(count));
  return out;
}

inline void write_ctc_model(const std::filesystem::path& file, const CtcShape& shape = {}) {
  std::filesystem::create_directories(file.parent_path());
  const auto& s = shape.settings;
  const auto pieces = ctc_test_pieces(shape.pieces);
  const std::int64_t classes = shape.pieces + 1;
  auto tensors = recognition::ctc::ctc_model_tensors(s, classes);
  if (!shape.with_head) std::erase_if(tensors, [](const auto& t) { return t.name.starts_with("head.ctc."); });
  // The transducer half, which the vocabulary model never reads.
  const std::int64_t predictor = 16;
  tensors.push_back({"pred.embed.weight", {predictor, classes}});
  tensors.push_back({"joint.enc.weight", {s.width, predictor}});
  tensors.push_back({"joint.out.weight", {predictor, classes + 5}});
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
  gguf_set_val_str(out, "stt.parakeet.head_kind", "tdt");
  const std::pair<const char*, std::int32_t> fields[] = {
      {"stt.parakeet.encoder.n_layers", s.layers},
      {"stt.parakeet.encoder.d_model", s.width},
      {"stt.parakeet.encoder.n_heads", s.heads},
      {"stt.parakeet.encoder.d_ff", s.feed_forward},
      {"stt.parakeet.encoder.conv_kernel", s.conv_kernel},
      {"stt.parakeet.encoder.subsampling_factor", s.subsampling},
      {"stt.parakeet.encoder.subsampling_channels", s.subsampling_channels},
      {"stt.parakeet.encoder.pos_emb_max_len", s.position_limit},
      {"stt.frontend.num_mels", s.mels},
      {"stt.frontend.sample_rate", s.sample_rate},
      {"stt.frontend.n_fft", s.fft},
      {"stt.frontend.win_length", s.window},
      {"stt.frontend.hop_length", s.hop},
  };
  for (const auto& [key, value] : fields) gguf_set_val_u32(out, key, static_cast<std::uint32_t>(value));
  gguf_set_val_bool(out, "stt.parakeet.encoder.use_bias", s.biases);
  gguf_set_val_bool(out, "stt.parakeet.encoder.xscaling", s.scale_input);
  gguf_set_val_str(out, "stt.frontend.type", "mel");
  gguf_set_val_str(out, "stt.frontend.window", "hann");
  gguf_set_val_str(out, "stt.frontend.normalize", "per_feature");
  gguf_set_val_str(out, "tokenizer.ggml.model", "bpe");
  std::vector<const char*> texts;
  std::vector<float> scores;
  std::vector<std::int32_t> types;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    texts.push_back(pieces[i].c_str());
    scores.push_back(-static_cast<float>(i));
    types.push_back(i == 0 ? 2 : 1);  // unknown, then normal pieces
  }
  gguf_set_arr_str(out, "tokenizer.ggml.tokens", texts.data(), texts.size());
  gguf_set_arr_data(out, "tokenizer.ggml.scores", GGUF_TYPE_FLOAT32, scores.data(), scores.size());
  gguf_set_arr_data(out, "tokenizer.ggml.token_type", GGUF_TYPE_INT32, types.data(), types.size());
  if (shape.alter_metadata) shape.alter_metadata(out);

  std::mt19937 random(shape.seed);
  std::uniform_real_distribution<float> spread(-1.0F, 1.0F);
  for (const auto& t : tensors) {
    if (t.name.empty()) continue;
    std::int64_t ne[4] = {1, 1, 1, 1};
    for (std::size_t i = 0; i < t.sizes.size(); ++i) ne[i] = t.sizes[i];
    const bool half = shape.half_precision && !t.float_only;
    ggml_tensor* tensor = ggml_new_tensor(ctx, half ? GGML_TYPE_F16 : GGML_TYPE_F32, int(t.sizes.size()), ne);
    ggml_set_name(tensor, t.name.c_str());
    const auto n = ggml_nelements(tensor);
    const std::int64_t fan_in = t.sizes.size() > 1 ? n / t.sizes.back() : 1;
    for (std::int64_t i = 0; i < n; ++i) {
      float v = spread(random);
      if (t.name.ends_with("running_var") ||
          (t.float_only && t.name.ends_with(".weight") &&
           (t.name.find("norm") != std::string::npos || t.name.find(".bn.") != std::string::npos)))
        v = 1.0F + 0.1F * v;
      else if (!t.float_only)
        v *= std::sqrt(3.0F / float(fan_in));
      else
        v *= 0.1F;
      if (half)
        static_cast<ggml_fp16_t*>(tensor->data)[i] = ggml_fp32_to_fp16(v);
      else
        static_cast<float*>(tensor->data)[i] = v;
    }
    gguf_add_tensor(out, tensor);
  }
  if (!gguf_write_to_file(out, file.c_str(), false)) throw std::runtime_error("cannot write " + file.string());
  gguf_free(out);
  ggml_free(ctx);
}

}  // namespace speech::testing
