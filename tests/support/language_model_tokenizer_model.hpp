// Writes a GGUF holding the language model's real tokenizer (its vocabulary and chat template) and no
// weights, from the vocabulary file that ships in the llama.cpp tree. The desktop counts prompt
// tokens with it exactly as with a downloaded language model.
// Thread safety: none needed; each call writes its own file.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "gguf.h"

namespace talvorin::testing {

inline bool write_language_model_tokenizer_model(const std::filesystem::path& llama_tree,
                                                 const std::filesystem::path& file) {
  gguf_init_params params{true, nullptr};
  gguf_context* vocab = gguf_init_from_file((llama_tree / "models/ggml-vocab-qwen35.gguf").c_str(), params);
  if (vocab == nullptr) return false;
  gguf_context* out = gguf_init_empty();
  gguf_set_kv(out, vocab);
  // The shipped vocabulary file names an architecture the application does not build; its
  // hyperparameters are restated for one it does, so the vocabulary-only load gets past the
  // architecture check exactly as a real summary model does.
  gguf_set_val_str(out, "general.architecture", "qwen3");
  const std::string from = "qwen2.";
  for (int64_t i = 0; i < gguf_get_n_kv(vocab); ++i) {
    const std::string key = gguf_get_key(vocab, i);
    if (!key.starts_with(from)) continue;
    const std::string renamed = "qwen3." + key.substr(from.size());
    if (gguf_get_kv_type(vocab, i) == GGUF_TYPE_UINT32)
      gguf_set_val_u32(out, renamed.c_str(), gguf_get_val_u32(vocab, i));
    else if (gguf_get_kv_type(vocab, i) == GGUF_TYPE_FLOAT32)
      gguf_set_val_f32(out, renamed.c_str(), gguf_get_val_f32(vocab, i));
  }
  gguf_free(vocab);
  std::ifstream in(llama_tree / "models/templates/Qwen3.5-4B.jinja", std::ios::binary);
  const std::string chat_template(std::istreambuf_iterator<char>(in), {});
  bool written = false;
  if (!chat_template.empty()) {
    gguf_set_val_str(out, "tokenizer.chat_template", chat_template.c_str());
    written = gguf_write_to_file(out, file.c_str(), false);
  }
  gguf_free(out);
  return written;
}

}  // namespace talvorin::testing
