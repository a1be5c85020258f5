// The assistant's turns on the language model: rendering with the assistant template, the key-value
// state to continue (a cached conversation, a prefilled static system turn, or none), decoding
// under the tool grammar, streaming the answer and tool calls, and the checks that decide whether
// the answer stands. The model's hybrid recurrent layers cannot be cut back to a shorter prefix, so
// every kept state is a snapshot of the sequence taken at the end of a prompt.
// Used on the worker's main thread only; the sinks run on it.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "frames/result.hpp"
#include "language/chat/chat_records.hpp"
#include "language/chat/chat_stream.hpp"
#include "llama.h"

namespace speech::language::chat {

// Chooses each generated token. The default takes the most likely one; tests script theirs.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual void begin_turn(const llama_vocab*) {}
  // The token proposed from this step's logits; the grammar may refuse it.
  virtual llama_token propose(const float* logits, std::int32_t n_vocab) = 0;
  // Whether a refused proposal may be replaced by the best token the grammar allows.
  virtual bool substitutes() const { return true; }
};
std::unique_ptr<TokenSource> greedy_tokens();

// What the engine needs of the loaded model; the model host owns weights and context.
struct ModelAccess {
  std::function<frames::Status(talvorin::protocol::LanguageModelPrecision)> load_weights;
  std::function<frames::Result<llama_context*>(bool kv8)> context;
  std::function<const llama_vocab*()> vocab;
  std::function<void(std::stop_token)> watch;  // decoding stops when the token is set
  std::int64_t prefill_step = 512;
  std::uint64_t physical_memory_bytes = 0;  // 0: as the system reports it
};

struct ToolCallFrame {
  std::string name;
  std::string arguments;
  std::string call_id;
};

struct ChatSink {
  StreamReporter::Emit frame;
  std::function<frames::Status(const ToolCallFrame&)> tool_call;
  std::function<StreamReporter::Clock::time_point()> now = [] { return StreamReporter::Clock::now(); };
};

// A finished turn: the reply as it travels, and the calls it made (also sent as chat.tool_call
// frames), which the kept conversation holds.
struct ChatResult : frames::response::ChatDone {
  std::vector<ToolCallWire> tool_calls;
};

class ChatEngine {
 public:
  static constexpr std::size_t kStaticPrefixCapacity = 3;
  static constexpr std::size_t kGrammarCapacity = 8;

  explicit ChatEngine(ModelAccess access, std::unique_ptr<TokenSource> tokens = greedy_tokens());
  ~ChatEngine();

  frames::Result<ChatResult> generate(const ChatPayload&, const ChatParameters&, const ChatSink&, std::stop_token);
  // Loads the weights, prefills the static system turn and compiles the tool grammar ahead of
  // the first question. Cancelled: the cancellation failure.
  frames::Status warm(const ChatPayload&, talvorin::protocol::LanguageModelPrecision,
                      std::optional<std::int64_t> kv_bits, std::stop_token);
  // One conversation, or every one without a key.
  void release(const std::optional<std::string>& cache_key);
  // Everything kept for the model: conversations, static prefixes and grammars.
  void clear();
  bool has_cached_chat() const { return !cache_.empty(); }

  // The rendered conversation's tokens, as the desktop counts them.
  frames::Result<std::vector<llama_token>> render(const std::vector<MessageWire>&,
                                                  const std::vector<nlohmann::json>& tools);
  // The token ids of the system turn of a conversation with this system text and these tools.
  frames::Result<std::vector<llama_token>> system_turn_tokens(const std::string& system,
                                                              const std::vector<nlohmann::json>& tools);

  // For tests and the benchmark.
  std::vector<std::string> cached_keys() const;
  std::size_t static_prefix_count() const { return prefixes_.size(); }
  std::uint64_t static_prefix_builds() const { return prefix_builds_; }
  std::uint64_t grammar_compilations() const { return compilations_; }
  std::size_t snapshot_bytes(const std::string& cache_key) const;
  // Reads `tokens` from the state after their first `prefix` (snapshotted then restored when
  // `prefix` > 0) and gives the last position's logits.
  frames::Result<std::vector<float>> read_with_snapshot(const std::vector<llama_token>& tokens, std::size_t prefix);

  struct Snapshot {
    std::vector<llama_token> tokens;
    std::vector<std::uint8_t> state;
  };
  struct Entry {
    Snapshot snapshot;
    std::string tools_signature;
    std::vector<MessageWire> messages;
    std::uint64_t last_used = 0;
    std::int64_t retained_generation_tokens = 0;
  };
  struct Turn;

 private:
  ModelAccess access_;
  std::unique_ptr<TokenSource> tokens_;
  struct Template;
  std::unique_ptr<Template> template_;
  std::map<std::string, Entry> cache_;
  std::uint64_t clock_ = 0;
  std::list<std::pair<std::string, std::shared_ptr<Snapshot>>> prefixes_;  // least recent first
  std::uint64_t prefix_builds_ = 0;
  std::list<std::pair<std::string, std::string>> grammars_;  // structure -> GBNF, least recent first
  std::uint64_t compilations_ = 0;

  frames::Result<std::shared_ptr<Snapshot>> ensure_static_prefix(const std::string& system,
                                                                 const std::vector<llama_token>& full,
                                                                 const std::vector<nlohmann::json>& tools, bool kv8,
                                                                 const std::stop_token&);
  frames::Result<std::string> grammar_for(const std::string& structure, bool& reused, std::uint64_t& compile_ms);
  std::size_t capacity() const;
  // generate's steps: the state its prefill starts from, and the conversation kept after it.
  frames::Result<std::shared_ptr<const Snapshot>> starting_state(const ChatPayload&, const ChatParameters&,
                                                                 const std::vector<llama_token>& wire,
                                                                 const std::string& signature, ChatResult& done,
                                                                 std::int64_t& carried, const std::stop_token&);
  void remember(const ChatParameters&, Snapshot after_prompt, const std::string& signature, const ChatPayload&,
                const ChatResult& done, std::int64_t carried);
};

}  // namespace speech::language::chat
