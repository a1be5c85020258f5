// The language model on llama.cpp: the folder's one GGUF file gives the tokenizer and chat
// template at load, the weights on first use and a context per run of work, freed after a quiet
// spell. A draft with an output schema is decoded under the schema's grammar (compact JSON) with
// a closing bias near the end of the budget; without one, freely until a complete JSON object.
// Not thread-safe: one caller (the worker's main thread) at a time; the callbacks run on it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "language/language_model.hpp"

namespace speech::language {

namespace chat {
class ChatEngine;
class TokenSource;
}  // namespace chat

struct LanguageModelSettings {
  std::int32_t threads = 1;
  std::int64_t prefill_step = 512;  // tokens per decode call while reading the prompt
  std::uint32_t context_tokens = 49152;
  std::uint64_t cache_limit_bytes = 0;  // reported as cacheLimitBytes
  // Below 16 GiB no instruction state is kept; from 24 GiB a conversation's state is kept too.
  std::uint64_t physical_memory_bytes = 0;
  // The worker's cache of the instruction state; it outlives the model. None: the model keeps its own.
  SummaryInstructionCache* instruction_cache = nullptr;
  // Chooses the assistant's tokens; none: the most likely each time. Tests script theirs.
  std::function<std::unique_ptr<chat::TokenSource>()> chat_tokens;
  // Tests only: each guided token chosen by filtering the whole vocabulary through the grammar,
  // the reference the shortcut (the best-scored tokens tested first) must agree with token for token.
  bool whole_vocabulary_grammar = false;
};

class LanguageModelGenerator final : public LanguageModel {
 public:
  static constexpr std::int64_t kContextAllowance = 49152;
  static constexpr std::size_t kOutputLimitBytes = 65536;
  static constexpr std::int64_t kCompletionReserve = 128;
  static constexpr std::int64_t kHardReserve = 64;

  // Reads the vocabulary and template of the folder's one ".gguf" file; no weights yet.
  static frames::Result<std::shared_ptr<LanguageModelGenerator>> load(const std::string& model_dir,
                                                                      const std::string& kernel_library,
                                                                      LanguageModelSettings settings);
  ~LanguageModelGenerator() override;
  LanguageModelGenerator(const LanguageModelGenerator&) = delete;
  LanguageModelGenerator& operator=(const LanguageModelGenerator&) = delete;

  void unload() override;
  bool has_cached_chat() const override;
  bool matches(const std::string& model_dir, const std::string& kernel_library) const override;
  frames::Result<frames::SummaryDraft> generate(const std::string& prompt, const frames::request::GenerateSummary&,
                                                const frames::SummaryCallbacks&, std::stop_token) override;
  void release_working_memory() override;
  frames::Result<frames::response::ChatDone> generate_chat(const std::string& payload, const std::string& header,
                                                           const ChatFrameSender& send, std::stop_token) override;
  frames::Status warm_chat(const std::string& payload, const frames::request::WarmChat&, std::stop_token) override;
  void release_chat(const std::optional<std::string>& cache_key) override;
  // The assistant's turns on this model, sharing its weights, context and threads.
  chat::ChatEngine& chat_engine();

  // The leading prompt tokens that belong to the fixed instruction text; 0 for other prompts.
  frames::Result<std::int64_t> instruction_token_count(const std::string& prompt,
                                                       const std::vector<std::int32_t>& tokens) const;
  static std::string instruction_signature(talvorin::protocol::LanguageModelPrecision,
                                           std::optional<std::int64_t> kv_bits);

  // The prompt rendered as one user turn and tokenised: the ids counted against the allowance.
  frames::Result<std::vector<std::int32_t>> prompt_tokens(const std::string& prompt) const;
  // Reads `tokens` as a draft's prompt is read: the state after the first `prefix` of them is saved
  // into `entry` when it holds none for them, and restored from it when it does; none: read in full.
  // Gives the last position's logits and the tokens restored. The instruction state's path, for tests.
  struct PromptReading {
    std::vector<float> logits;
    std::int64_t restored = 0;
  };
  frames::Result<PromptReading> read_prompt(const std::vector<std::int32_t>& tokens, std::int64_t prefix,
                                            SummaryInstructionCache::Entry* entry);
  std::uint64_t grammar_compilations() const;
  // The key of the conversation whose state is kept for its next draft, if any.
  std::optional<std::string> conversation_key() const;
  bool weights_resident() const;
  bool working_memory_resident() const;
  // The threads the context decodes with (drafts and chat turns alike): the setting, lowered for a
  // small model. 0 while no context is made.
  std::int32_t context_threads() const;

  struct State;

 private:
  explicit LanguageModelGenerator(std::unique_ptr<State>);
  std::unique_ptr<State> state_;
};

// The schema's GBNF grammar with whitespace between JSON tokens removed.
frames::Result<std::string> compact_json_grammar(const std::string& schema);

// Standard JSON whose top-level value is an object.
bool is_complete_json_object(std::string_view text);

}  // namespace speech::language
