// Writes the knowledge models with random weights as GGUF files in the layouts llama.cpp reads
// for the pinned ones: an embedder of the "gemma-embedding" architecture (768 wide, three heads of
// 256, the 768-3072-768 dense head, mean pooling) and a "qwen3" reranker (1024 wide, the "yes"
// and "no" rows as its rank-pooled classifier). Only the depth and the embedder's vocabulary are
// cut down; the large matrices are Q8_0 as in the pinned files. What the models say is noise.
#pragma once

#include <cstring>
#include <functional>

#include "tiny_language_model.hpp"

namespace speech::testing {

struct TensorSpec {
  std::string name;
  std::int64_t ne0, ne1;  // ne1 == 1: a norm weight of ones
  bool quantised = false;
};

// Random values from a small xorshift generator: quick enough for millions of weights.
class Uniform {
 public:
  explicit Uniform(std::uint32_t seed, float scale) : state_(0x9E3779B97F4A7C15ULL * (seed + 1)), scale_(scale) {}
  float operator()() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 7;
    state_ ^= state_ << 17;
    return scale_ * 1.7320508F * (static_cast<float>(state_ >> 40) / 8388608.0F - 1.0F);
  }

 private:
  std::uint64_t state_;
  float scale_;
};

inline void write_gguf(const std::filesystem::path& file, const std::string& vocabulary,
                       const std::function<void(gguf_context*, std::int64_t n_vocab)>& keys,
                       const std::function<std::vector<TensorSpec>(std::int64_t n_vocab)>& tensors, std::uint32_t seed,
                       float scale) {
  std::filesystem::create_directories(file.parent_path());
  gguf_init_params vocab_params{true, nullptr};
  gguf_context* vocab = gguf_init_from_file((llama_tree() / "models" / vocabulary).c_str(), vocab_params);
  if (vocab == nullptr) throw std::runtime_error("cannot read the vocabulary " + vocabulary);
  const auto n_vocab = static_cast<std::int64_t>(gguf_get_arr_n(vocab, gguf_find_key(vocab, "tokenizer.ggml.tokens")));
  gguf_context* out = gguf_init_empty();
  gguf_set_kv(out, vocab);
  gguf_free(vocab);
  gguf_remove_key(out, "tokenizer.chat_template");
  gguf_set_val_u32(out, "general.file_type", 7);  // mostly Q8_0
  keys(out, n_vocab);

  const auto specs = tensors(n_vocab);
  std::size_t bytes = 0;
  for (const auto& s : specs) bytes += static_cast<std::size_t>(s.ne0 * s.ne1) * sizeof(float) + 256;
  ggml_init_params params{bytes + specs.size() * ggml_tensor_overhead(), nullptr, false};
  ggml_context* ctx = ggml_init(params);
  Uniform uniform(seed, scale);
  std::vector<float> rows;
  for (const auto& s : specs) {
    ggml_tensor* t = s.ne1 == 1 ? ggml_new_tensor_1d(ctx, GGML_TYPE_F32, s.ne0)
                                : ggml_new_tensor_2d(ctx, s.quantised ? GGML_TYPE_Q8_0 : GGML_TYPE_F32, s.ne0, s.ne1);
    ggml_set_name(t, s.name.c_str());
    if (s.ne1 == 1) {
      for (std::int64_t i = 0; i < s.ne0; ++i) static_cast<float*>(t->data)[i] = 1.0F;
    } else if (!s.quantised) {
      for (std::int64_t i = 0; i < s.ne0 * s.ne1; ++i) static_cast<float*>(t->data)[i] = uniform();
    } else {
      // Quantised a slice of rows at a time, so no full-precision copy of a large matrix is held.
      constexpr std::int64_t kRows = 1024;
      const std::size_t row_bytes = ggml_row_size(GGML_TYPE_Q8_0, s.ne0);
      for (std::int64_t first = 0; first < s.ne1; first += kRows) {
        const std::int64_t n = std::min(kRows, s.ne1 - first);
        rows.resize(static_cast<std::size_t>(n * s.ne0));
        for (auto& v : rows) v = uniform();
        ggml_quantize_chunk(GGML_TYPE_Q8_0, rows.data(), static_cast<char*>(t->data) + first * row_bytes, 0, n, s.ne0,
                            nullptr);
      }
    }
    gguf_add_tensor(out, t);
  }
  const bool written = gguf_write_to_file(out, file.c_str(), false);
  gguf_free(out);
  ggml_free(ctx);
  if (!written) throw std::runtime_error("cannot write " + file.string());
}

struct TinyEmbedderShape {
  std::uint32_t layers = 2;  // at least two: one windowed, one full
  std::uint32_t seed = 11;
  std::string architecture = "gemma-embedding";
  bool dense = true;
};

// Writes `<folder>/embedder.gguf`.
inline void write_tiny_embedder(const std::filesystem::path& folder, const TinyEmbedderShape& shape = {}) {
  constexpr std::int64_t w = 768, head = 256, heads = 3, ff = 1152, dense = 3072;
  auto keys = [&](gguf_context* out, std::int64_t) {
    const std::string a = shape.architecture;
    gguf_set_val_str(out, "general.architecture", a.c_str());
    gguf_set_val_str(out, "general.name", "tiny random embedder");
    gguf_set_val_u32(out, (a + ".context_length").c_str(), 2048);
    gguf_set_val_u32(out, (a + ".embedding_length").c_str(), w);
    gguf_set_val_u32(out, (a + ".block_count").c_str(), shape.layers);
    gguf_set_val_u32(out, (a + ".feed_forward_length").c_str(), ff);
    gguf_set_val_u32(out, (a + ".attention.head_count").c_str(), heads);
    gguf_set_val_u32(out, (a + ".attention.head_count_kv").c_str(), 1);
    gguf_set_val_u32(out, (a + ".attention.key_length").c_str(), head);
    gguf_set_val_u32(out, (a + ".attention.value_length").c_str(), head);
    gguf_set_val_f32(out, (a + ".attention.layer_norm_rms_epsilon").c_str(), 1e-6F);
    gguf_set_val_u32(out, (a + ".attention.sliding_window").c_str(), 512);
    // Every other layer attends to a window, so both attention masks are in use (the pinned
    // model's period is six layers; llama.cpp refuses a graph that leaves one unused).
    gguf_set_val_u32(out, (a + ".attention.sliding_window_pattern").c_str(), 2);
    gguf_set_val_f32(out, (a + ".rope.freq_base").c_str(), 1e6F);
    gguf_set_val_u32(out, (a + ".pooling_type").c_str(), 1);  // mean
    if (shape.dense) {
      gguf_set_val_u32(out, (a + ".dense_2_feat_in").c_str(), w);
      gguf_set_val_u32(out, (a + ".dense_2_feat_out").c_str(), dense);
      gguf_set_val_u32(out, (a + ".dense_3_feat_in").c_str(), dense);
      gguf_set_val_u32(out, (a + ".dense_3_feat_out").c_str(), w);
    }
  };
  auto tensors = [&](std::int64_t n_vocab) {
    std::vector<TensorSpec> specs{{"token_embd.weight", w, n_vocab, true}, {"output_norm.weight", w, 1}};
    if (shape.dense) {
      specs.push_back({"dense_2.weight", w, dense, true});
      specs.push_back({"dense_3.weight", dense, w, true});
    }
    for (std::uint32_t l = 0; l < shape.layers; ++l) {
      const std::string b = "blk." + std::to_string(l) + ".";
      for (TensorSpec s : std::initializer_list<TensorSpec>{{"attn_norm.weight", w, 1},
                                                            {"attn_q.weight", w, heads * head, true},
                                                            {"attn_k.weight", w, head, true},
                                                            {"attn_v.weight", w, head, true},
                                                            {"attn_output.weight", heads * head, w, true},
                                                            {"post_attention_norm.weight", w, 1},
                                                            {"attn_k_norm.weight", head, 1},
                                                            {"attn_q_norm.weight", head, 1},
                                                            {"ffn_norm.weight", w, 1},
                                                            {"ffn_gate.weight", w, ff, true},
                                                            {"ffn_up.weight", w, ff, true},
                                                            {"ffn_down.weight", ff, w, true},
                                                            {"post_ffw_norm.weight", w, 1}}) {
        s.name = b + s.name;
        specs.push_back(s);
      }
    }
    return specs;
  };
  write_gguf(folder / "embedder.gguf", "ggml-vocab-llama-spm.gguf", keys, tensors, shape.seed, 0.5F);
}

struct TinyRerankerShape {
  std::uint32_t layers = 2;
  std::uint32_t seed = 13;
  std::uint32_t pooling = 4;  // rank
  bool labels = true;
  bool own_prompt = true;  // carries the "rerank" prompt template
};

// Writes `<folder>/reranker.gguf`.
inline void write_tiny_reranker(const std::filesystem::path& folder, const TinyRerankerShape& shape = {}) {
  constexpr std::int64_t w = 1024, head = 128, heads = 16, kv_heads = 8, ff = 3072;
  auto keys = [&](gguf_context* out, std::int64_t) {
    gguf_set_val_str(out, "general.architecture", "qwen3");
    gguf_set_val_str(out, "general.name", "tiny random reranker");
    gguf_set_val_u32(out, "qwen3.context_length", 40960);
    gguf_set_val_u32(out, "qwen3.embedding_length", w);
    gguf_set_val_u32(out, "qwen3.block_count", shape.layers);
    gguf_set_val_u32(out, "qwen3.feed_forward_length", ff);
    gguf_set_val_u32(out, "qwen3.attention.head_count", heads);
    gguf_set_val_u32(out, "qwen3.attention.head_count_kv", kv_heads);
    gguf_set_val_u32(out, "qwen3.attention.key_length", head);
    gguf_set_val_u32(out, "qwen3.attention.value_length", head);
    gguf_set_val_f32(out, "qwen3.attention.layer_norm_rms_epsilon", 1e-6F);
    gguf_set_val_f32(out, "qwen3.rope.freq_base", 1e6F);
    gguf_set_val_u32(out, "qwen3.pooling_type", shape.pooling);
    if (shape.labels) {
      const char* labels[] = {"yes", "no"};
      gguf_set_arr_str(out, "qwen3.classifier.output_labels", labels, 2);
    }
    if (shape.own_prompt) {
      gguf_set_val_str(
          out, "tokenizer.chat_template.rerank",
          "<|im_start|>system\nJudge whether the Document meets the requirements based on the Query and the Instruct "
          "provided. Note that the answer can only be \"yes\" or \"no\".<|im_end|>\n<|im_start|>user\n<Instruct>: "
          "Given a web search query, retrieve relevant passages that answer the query\n<Query>: {query}\n<Document>: "
          "{document}<|im_end|>\n<|im_start|>assistant\n<think>\n\n</think>\n\n");
    }
  };
  auto tensors = [&](std::int64_t n_vocab) {
    std::vector<TensorSpec> specs{{"token_embd.weight", w, n_vocab, true}, {"output_norm.weight", w, 1}};
    if (shape.labels) specs.push_back({"cls.output.weight", w, 2, false});
    for (std::uint32_t l = 0; l < shape.layers; ++l) {
      const std::string b = "blk." + std::to_string(l) + ".";
      for (TensorSpec s : std::initializer_list<TensorSpec>{{"attn_norm.weight", w, 1},
                                                            {"attn_q.weight", w, heads * head, true},
                                                            {"attn_k.weight", w, kv_heads * head, true},
                                                            {"attn_v.weight", w, kv_heads * head, true},
                                                            {"attn_output.weight", heads * head, w, true},
                                                            {"attn_k_norm.weight", head, 1},
                                                            {"attn_q_norm.weight", head, 1},
                                                            {"ffn_norm.weight", w, 1},
                                                            {"ffn_gate.weight", w, ff, true},
                                                            {"ffn_up.weight", w, ff, true},
                                                            {"ffn_down.weight", ff, w, true}}) {
        s.name = b + s.name;
        specs.push_back(s);
      }
    }
    return specs;
  };
  write_gguf(folder / "reranker.gguf", "ggml-vocab-qwen2.gguf", keys, tensors, shape.seed, 0.5F);
}

}  // namespace speech::testing
