// The embedding model's own vocabulary on the desktop: the token count of a text under its role's
// prompt, exactly as the engine worker counts it (the same GGUF file read by the same tokenizer,
// special tokens added, the text never read as special-token markup). Only the vocabulary is
// read, never the weights. Thread-safe: counting takes an internal lock.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "services/knowledge/knowledge_engine.hpp"

struct llama_model;

namespace talvorin::services::knowledge {

class EmbeddingTokenizer {
 public:
  // The vocabulary of the one ".gguf" file in `model_dir`; none when there is no such file or
  // it does not read as a model vocabulary.
  static std::shared_ptr<EmbeddingTokenizer> open(const std::filesystem::path& model_dir);
  ~EmbeddingTokenizer();
  EmbeddingTokenizer(const EmbeddingTokenizer&) = delete;
  EmbeddingTokenizer& operator=(const EmbeddingTokenizer&) = delete;

  // None when the text cannot be tokenised.
  std::optional<std::size_t> count(EmbeddingRole role, std::string_view text) const;
  const std::filesystem::path& model_dir() const { return model_dir_; }

 private:
  EmbeddingTokenizer(std::filesystem::path model_dir, llama_model* model);
  std::filesystem::path model_dir_;
  llama_model* model_;
  mutable std::mutex mutex_;
};

// The prompt in front of a text of the role; part of the vector format.
std::string_view embedding_prompt(EmbeddingRole role);

}  // namespace talvorin::services::knowledge
