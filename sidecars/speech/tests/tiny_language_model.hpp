// Writes a small language model with random weights as a GGUF file: the vocabulary of a real
// tokenizer (one of the vocabulary-only GGUF files that ship with llama.cpp), a chat template from
// the same tree, and a narrow network in one of llama.cpp's layouts: "qwen35", the hybrid of the
// model we ship (gated delta-net recurrent layers, every fourth layer attention), "qwen3" (plain
// attention), or another architecture's name with the "llama" tensors. No weights are downloaded;
// what the model says is noise, which is what grammar and budget tests want.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "ggml.h"
#include "gguf.h"

namespace speech::testing {

struct TinyModelShape {
  std::uint32_t width = 64;
  std::uint32_t layers = 2;
  std::uint32_t heads = 1;  // a head as wide as the model: flash attention needs 64 or more
  std::uint32_t feed_forward = 128;
  std::uint32_t seed = 7;
  float scale = 0.5F;  // spread of the random weights: wide enough that choices vary
  // general.architecture: "qwen3" adds its query and key norms; "qwen35" is the hybrid layout;
  // others get the plain "llama" layout.
  std::string architecture = "qwen3";
  // qwen35 only: every this-many-th layer is attention, the others recurrent; the recurrent
  // layers' state width per head, key head count and value head count (a multiple of the keys).
  std::uint32_t attention_interval = 4;
  std::uint32_t state_width = 32;
  std::uint32_t key_heads = 1;
  std::uint32_t value_heads = 2;
  // Storage: float by default; the benchmark's model is quantised like the model we ship (Q4_K
  // layers, which needs a width that is a multiple of 256). Vocabulary-wide matrices: half precision.
  ggml_type layer_type = GGML_TYPE_F32;
  ggml_type vocabulary_type = GGML_TYPE_F16;
};

// The hybrid layout of the model we ship (4 B), quantised as it is; `small` the same layout at
// 590 M, for benchmarks that must fit a short run.
inline TinyModelShape shipped_layout(bool small) {
  return {.width = small ? 1024U : 2560U,
          .layers = small ? 16U : 32U,
          .heads = small ? 8U : 16U,
          .feed_forward = small ? 3072U : 9216U,
          .seed = 3,
          .scale = 0.3F,
          .architecture = "qwen35",
          .state_width = 128,
          .key_heads = small ? 8U : 16U,
          .value_heads = small ? 16U : 32U,
          .layer_type = GGML_TYPE_Q4_K,
          .vocabulary_type = GGML_TYPE_Q6_K};
}

// The source root: the tests' environment names it; a benchmark, run from anywhere, has it
// compiled in.
inline std::filesystem::path llama_tree() {
  const char* source = std::getenv("TALVORIN_SOURCE_DIR");
#ifdef TALVORIN_SOURCE_ROOT
  if (source == nullptr) source = TALVORIN_SOURCE_ROOT;
#endif
  return std::filesystem::path(source ? source : ".") / "third_party/node-llama-cpp/llama.cpp";
}

inline std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("missing " + path.string());
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Writes `<folder>/model.gguf`. An empty template leaves the template out.
inline void write_tiny_model(const std::filesystem::path& folder, const TinyModelShape& shape = {},
                             const std::string& vocabulary = "ggml-vocab-qwen35.gguf",
                             const std::string& template_file = "Qwen3.5-4B.jinja") {
  std::filesystem::create_directories(folder);
  gguf_init_params vocab_params{true, nullptr};
  gguf_context* vocab = gguf_init_from_file((llama_tree() / "models" / vocabulary).c_str(), vocab_params);
  if (vocab == nullptr) throw std::runtime_error("cannot read the vocabulary " + vocabulary);
  const auto n_vocab = static_cast<std::int64_t>(gguf_get_arr_n(vocab, gguf_find_key(vocab, "tokenizer.ggml.tokens")));

  gguf_context* out = gguf_init_empty();
  gguf_set_kv(out, vocab);
  gguf_free(vocab);
  const std::string& arch = shape.architecture;
  gguf_set_val_str(out, "general.architecture", arch.c_str());
  gguf_set_val_str(out, "general.name", "tiny random");
  gguf_set_val_u32(out, (arch + ".context_length").c_str(), 65536);
  gguf_set_val_u32(out, (arch + ".embedding_length").c_str(), shape.width);
  gguf_set_val_u32(out, (arch + ".block_count").c_str(), shape.layers);
  gguf_set_val_u32(out, (arch + ".feed_forward_length").c_str(), shape.feed_forward);
  gguf_set_val_u32(out, (arch + ".attention.head_count").c_str(), shape.heads);
  gguf_set_val_u32(out, (arch + ".attention.head_count_kv").c_str(), shape.heads);
  gguf_set_val_f32(out, (arch + ".attention.layer_norm_rms_epsilon").c_str(), 1e-5F);
  gguf_set_val_u32(out, (arch + ".rope.dimension_count").c_str(), shape.width / shape.heads);
  const bool hybrid = arch == "qwen35";
  const std::int64_t key_dim = std::int64_t{shape.state_width} * shape.key_heads;
  const std::int64_t value_dim = std::int64_t{shape.state_width} * shape.value_heads;
  constexpr std::int64_t conv_kernel = 4;
  if (hybrid) {
    gguf_set_val_u32(out, (arch + ".full_attention_interval").c_str(), shape.attention_interval);
    gguf_set_val_u32(out, (arch + ".ssm.conv_kernel").c_str(), static_cast<std::uint32_t>(conv_kernel));
    gguf_set_val_u32(out, (arch + ".ssm.inner_size").c_str(), static_cast<std::uint32_t>(value_dim));
    gguf_set_val_u32(out, (arch + ".ssm.state_size").c_str(), shape.state_width);
    gguf_set_val_u32(out, (arch + ".ssm.time_step_rank").c_str(), shape.value_heads);
    gguf_set_val_u32(out, (arch + ".ssm.group_count").c_str(), shape.key_heads);
    // The multi-axis rotation's sections, as the shipped model has them (a text-only prompt moves
    // all axes together).
    const std::int32_t sections[4] = {11, 11, 10, 0};
    gguf_set_arr_data(out, (arch + ".rope.dimension_sections").c_str(), GGUF_TYPE_INT32, sections, 4);
  }
  // llama.cpp's file type names: 0 all float, 15 mostly Q4_K_M.
  gguf_set_val_u32(out, "general.file_type", shape.layer_type == GGML_TYPE_Q4_K ? 15 : 0);
  if (!template_file.empty()) {
    const std::string chat_template = read_text(llama_tree() / "models/templates" / template_file);
    gguf_set_val_str(out, "tokenizer.chat_template", chat_template.c_str());
  } else {
    gguf_remove_key(out, "tokenizer.chat_template");
  }

  const std::int64_t w = shape.width, ff = shape.feed_forward;
  struct Spec {
    std::string name;
    std::int64_t ne0, ne1;
    float fill = 0;  // vectors only: 0 for random values, else this value throughout
  };
  std::vector<Spec> specs{
      {"token_embd.weight", w, n_vocab}, {"output_norm.weight", w, 1, 1}, {"output.weight", w, n_vocab}};
  auto add = [&](const std::string& block, std::initializer_list<Spec> list) {
    for (Spec s : list) {
      s.name = block + s.name;
      specs.push_back(s);
    }
  };
  for (std::uint32_t l = 0; l < shape.layers; ++l) {
    const std::string b = "blk." + std::to_string(l) + ".";
    if (hybrid) {
      const std::int64_t head = w / shape.heads, vh = shape.value_heads;
      add(b, {{"attn_norm.weight", w, 1, 1},
              {"post_attention_norm.weight", w, 1, 1},
              {"ffn_gate.weight", w, ff},
              {"ffn_up.weight", w, ff},
              {"ffn_down.weight", ff, w}});
      if ((l + 1) % shape.attention_interval == 0) {
        // The query projection carries the output gate beside the query, hence twice the width.
        add(b, {{"attn_q.weight", w, 2 * w},
                {"attn_k.weight", w, w},
                {"attn_v.weight", w, w},
                {"attn_output.weight", w, w},
                {"attn_q_norm.weight", head, 1, 1},
                {"attn_k_norm.weight", head, 1, 1}});
      } else {
        // The decay factor ssm_a is negative so the state shrinks: a positive one grows it
        // without bound over a long prompt.
        add(b, {{"attn_qkv.weight", w, 2 * key_dim + value_dim},
                {"attn_gate.weight", w, value_dim},
                {"ssm_conv1d.weight", conv_kernel, 2 * key_dim + value_dim},
                {"ssm_dt.bias", vh, 1},
                {"ssm_a", vh, 1, -1},
                {"ssm_beta.weight", w, vh},
                {"ssm_alpha.weight", w, vh},
                {"ssm_norm.weight", shape.state_width, 1, 1},
                {"ssm_out.weight", value_dim, w}});
      }
      continue;
    }
    for (Spec s : std::initializer_list<Spec>{{"attn_norm.weight", w, 1, 1},
                                              {"attn_q.weight", w, w},
                                              {"attn_k.weight", w, w},
                                              {"attn_v.weight", w, w},
                                              {"attn_output.weight", w, w},
                                              {"ffn_norm.weight", w, 1, 1},
                                              {"ffn_gate.weight", w, ff},
                                              {"ffn_up.weight", w, ff},
                                              {"ffn_down.weight", ff, w}}) {
      s.name = b + s.name;
      specs.push_back(s);
    }
    if (arch == "qwen3") {
      specs.push_back({b + "attn_q_norm.weight", w / shape.heads, 1, 1});
      specs.push_back({b + "attn_k_norm.weight", w / shape.heads, 1, 1});
    }
  }
  // The two vocabulary-wide matrices are most of the file. Rows too short for the layers' blocks
  // (the recurrent layers' convolution) stay float, as in a quantised model.
  auto type_of = [&](const Spec& s) {
    if (s.ne1 == 1) return GGML_TYPE_F32;
    const ggml_type type = s.ne1 == n_vocab ? shape.vocabulary_type : shape.layer_type;
    return s.ne0 % ggml_blck_size(type) == 0 ? type : GGML_TYPE_F32;
  };
  std::size_t bytes = 0;
  for (const Spec& s : specs) bytes += ggml_row_size(type_of(s), s.ne0) * static_cast<std::size_t>(s.ne1) + 256;
  ggml_init_params params{bytes + specs.size() * ggml_tensor_overhead(), nullptr, false};
  ggml_context* ctx = ggml_init(params);
  // Uniform values from a small xorshift generator: quick enough for millions of weights.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL * (shape.seed + 1);
  auto uniform = [&] {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    return shape.scale * 1.7320508F * (static_cast<float>(state >> 40) / 8388608.0F - 1.0F);
  };
  std::vector<float> rows;
  for (const Spec& s : specs) {
    const ggml_type type = type_of(s);
    ggml_tensor* t = s.ne1 == 1 ? ggml_new_tensor_1d(ctx, type, s.ne0) : ggml_new_tensor_2d(ctx, type, s.ne0, s.ne1);
    ggml_set_name(t, s.name.c_str());
    const bool constant = s.ne1 == 1 && s.fill != 0;
    // A few rows at a time, so a quantised vocabulary never needs a float copy of the whole matrix.
    const std::int64_t chunk = 256;
    const std::size_t row_bytes = ggml_row_size(type, s.ne0);
    for (std::int64_t row = 0; row < s.ne1; row += chunk) {
      const std::int64_t n = std::min(chunk, s.ne1 - row);
      rows.resize(static_cast<std::size_t>(n * s.ne0));
      for (float& v : rows) v = constant ? s.fill : uniform();
      char* dst = static_cast<char*>(t->data) + static_cast<std::size_t>(row) * row_bytes;
      if (type == GGML_TYPE_F32)
        std::copy(rows.begin(), rows.end(), reinterpret_cast<float*>(dst));
      else if (type == GGML_TYPE_F16)
        ggml_fp32_to_fp16_row(rows.data(), reinterpret_cast<ggml_fp16_t*>(dst), static_cast<std::int64_t>(rows.size()));
      else
        ggml_quantize_chunk(type, rows.data(), dst, 0, n, s.ne0, nullptr);
    }
    gguf_add_tensor(out, t);
  }
  const bool written = gguf_write_to_file(out, (folder / "model.gguf").c_str(), false);
  gguf_free(out);
  ggml_free(ctx);
  if (!written) throw std::runtime_error("cannot write the model");
}

}  // namespace speech::testing
