// The desktop's count of a prompt (a note draft's or an assistant turn's) in the language model's
// tokens, framed by the model's own chat template exactly as the engine worker frames it, so that
// the prompt budget is judged before the worker is asked and the worker's count can be checked
// against it. A tokenizer is loaded once per model folder and shared (`LanguageModelTokenizerCache`).
// Counting is read-only and may run on several threads at once; the cache holds its own mutex while
// it looks up or loads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::services::language_model {

class LanguageModelTokenizer {
 public:
  virtual ~LanguageModelTokenizer() = default;
  // Tokens of `prompt` sent as the one user message of a chat, with the generation prompt.
  virtual Result<std::size_t> count(std::string_view prompt) const = 0;
  // Tokens of an assistant conversation rendered as the worker renders it for generation: the
  // messages (role, content, tool_calls with their arguments text, tool_call_id) and the tools'
  // schemas, with the generation prompt.
  virtual Result<std::size_t> count_chat(const nlohmann::json& messages, const nlohmann::json& tool_schemas) const;
  // Tokens of the text itself, special tokens read as such.
  virtual Result<std::size_t> count_text(std::string_view text) const;
};

// The same as `count_text`.
Result<std::size_t> raw_count(const LanguageModelTokenizer& tokenizer, std::string_view text);

// How many tokens a text adds where it is inserted into a drafting prompt: just before the
// closing instructions when the prompt ends with them, else at its end. Only the last 64 bytes
// of the prompt body are counted with it (for the merges across the boundary), never the whole
// prompt again. Refers to the tokenizer, which must outlive it.
class OptionalTokenCounter {
 public:
  Result<std::size_t> count(std::string_view text) const;

 private:
  friend Result<OptionalTokenCounter> optional_counter(const LanguageModelTokenizer&, std::string_view prompt);
  OptionalTokenCounter(const LanguageModelTokenizer& tokenizer, std::string tail, std::string suffix)
      : tokenizer_(&tokenizer), tail_(std::move(tail)), suffix_(std::move(suffix)) {}
  const LanguageModelTokenizer* tokenizer_;
  std::string tail_;
  std::string suffix_;
  std::size_t base_ = 0;
};
Result<OptionalTokenCounter> optional_counter(const LanguageModelTokenizer& tokenizer, std::string_view prompt);

using LanguageModelTokenizerLoader =
    std::function<Result<std::shared_ptr<const LanguageModelTokenizer>>(const std::string&)>;

// The language model file in `model_dir` (its only ".gguf"), read for its vocabulary and template.
// A long prompt is counted in pieces on several threads, cut only where no token can span the cut
// (after a line break, before a visible ASCII character), so the sum equals the count of the whole.
Result<std::shared_ptr<const LanguageModelTokenizer>> load_model_tokenizer(const std::string& model_dir);

// As above with the size of the pieces a prompt is cut into: 0 counts every prompt whole.
Result<std::shared_ptr<const LanguageModelTokenizer>> load_model_tokenizer_in_pieces(const std::string& model_dir,
                                                                                     std::size_t piece_bytes);

// The tokenizer of the folder opened last, loaded under the cache's lock, so that two first uses
// load it once. Folders are the same when their components are (models//x/ is models/x).
class LanguageModelTokenizerCache {
 public:
  explicit LanguageModelTokenizerCache(LanguageModelTokenizerLoader loader = load_model_tokenizer)
      : loader_(std::move(loader)) {}
  Result<std::shared_ptr<const LanguageModelTokenizer>> open(const std::string& model_dir);
  // Lock and sign-out: the next use loads the files again. A caller's tokenizer lives on.
  void clear();
  bool empty() const;

 private:
  struct Entry {
    std::string folder;
    std::shared_ptr<const LanguageModelTokenizer> tokenizer;
  };
  LanguageModelTokenizerLoader loader_;
  mutable std::mutex mutex_;
  std::optional<Entry> loaded_;
};

WorkspaceError tokenizer_unavailable();

}  // namespace talvorin::services::language_model
