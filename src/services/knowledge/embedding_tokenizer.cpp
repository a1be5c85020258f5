/*
 * Counts tokens with llama.cpp from a model loaded for its vocabulary alone. `open` accepts a
 * folder with exactly one GGUF file and gives the loaded model to the object, whose destructor
 * frees it. `count` joins the role's prompt and the text and tokenizes them under the lock.
 */
#include "services/knowledge/embedding_tokenizer.hpp"

#include <climits>
#include <string>
#include <vector>

#include "domain/knowledge/knowledge_records.hpp"
#include "llama.h"
#include "services/language_model/llama_library.hpp"

namespace talvorin::services::knowledge {
namespace {

namespace fs = std::filesystem;

std::optional<fs::path> only_gguf_file(const fs::path& model_dir) {
  std::error_code ec;
  std::optional<fs::path> found;
  for (fs::directory_iterator it(model_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() != ".gguf" || !it->is_regular_file(ec)) continue;
    // With two candidates the choice would depend on directory order, so neither is taken.
    if (found) return std::nullopt;
    found = it->path();
  }
  if (ec) return std::nullopt;
  return found;
}

}  // namespace

std::string_view embedding_prompt(EmbeddingRole role) {
  return role == EmbeddingRole::Document ? "title: none | text: " : "task: search result | query: ";
}

std::shared_ptr<EmbeddingTokenizer> EmbeddingTokenizer::open(const fs::path& model_dir) {
  language_model::open_llama_library();
  const auto file = only_gguf_file(model_dir);
  if (!file) return nullptr;
  auto params = llama_model_default_params();
  params.vocab_only = true;
  llama_model* model = llama_model_load_from_file(file->c_str(), params);
  if (model == nullptr) return nullptr;
  // The constructor is private, which `make_shared` could not reach.
  return std::shared_ptr<EmbeddingTokenizer>(new EmbeddingTokenizer(model_dir, model));
}

EmbeddingTokenizer::EmbeddingTokenizer(fs::path model_dir, llama_model* model)
    : model_dir_(std::move(model_dir)), model_(model) {}

EmbeddingTokenizer::~EmbeddingTokenizer() { llama_model_free(model_); }

std::optional<std::size_t> EmbeddingTokenizer::count(EmbeddingRole role, std::string_view text) const {
  std::string prompt(embedding_prompt(role));
  prompt.append(text);
  // The tokenizer takes its length as a 32-bit signed integer; a longer prompt would be cut by the
  // cast below.
  if (prompt.size() > static_cast<std::size_t>(INT32_MAX)) return std::nullopt;
  const auto* vocab = llama_model_get_vocab(model_);
  std::lock_guard lock(mutex_);
  // Asked for no ids, the tokenizer answers with the negated count.
  const std::int32_t n =
      llama_tokenize(vocab, prompt.data(), static_cast<std::int32_t>(prompt.size()), nullptr, 0, true, false);
  domain::knowledge::wipe(prompt);
  // INT32_MIN marks an overflowing count and cannot be negated in 32 bits. Otherwise -12 means 12
  // tokens.
  if (n == INT32_MIN) return std::nullopt;
  return static_cast<std::size_t>(n < 0 ? -n : n);
}

}  // namespace talvorin::services::knowledge
