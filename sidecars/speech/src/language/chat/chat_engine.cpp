/*
 * Runs chat turns on a llama.cpp context: messages and tools are rendered to prompt tokens,
 * prefilled from the best saved state, decoded token by token, and turned into text and tool-call
 * frames. ChatEngine keeps three stores between turns (conversations, static system prefixes and
 * compiled grammars), while Turn holds what one generation needs and is dropped after it. Each
 * generated token passes the grammar, then the UTF-8 holdback, the tool-call reader and the
 * reasoning and answer filter. A conversation is stored as its state right after the prompt plus
 * its messages, and only once the turn has passed its final checks. Decoding always uses sequence
 * 0 of the context, so a prefill must clear or restore that sequence before it starts.
 */
#include "language/chat/chat_engine.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>

#include "language/chat/chat_tool_grammar.hpp"
#include "language/grammar_choice.hpp"
#include "platform/log/log.hpp"
#include "protocol/assistant_chat_template.hpp"

namespace speech::language::chat {
namespace {

using Code = frames::LanguageModelFailure;
using Clock = std::chrono::steady_clock;
using Stage = talvorin::protocol::ChatProgressStage;
using nlohmann::json;

constexpr std::uint64_t kLargeMemory = 17179869184ULL;  // 16 GiB
// How many of the prompt's last tokens are turned back into text for the answer filter, which
// starts from that tail.
constexpr std::size_t kPromptTailTokens = 128;
// Tokens kept free for the answer: reasoning is closed by force once the remaining budget falls to
// this plus the closing tokens.
constexpr std::int64_t kMinAnswerTokens = 128;
constexpr const char* kEndOfTurn = "<|im_end|>\n";
// Starts with the same text as kEndOfTurn. system_turn_tokens relies on this when it finds the
// boundary and keeps only the end-of-turn part of it.
constexpr const char* kUserBoundary = "<|im_end|>\n<|im_start|>user\n";
// Its tokens are fed in as if generated when reasoning has to end, so the model goes on from a
// closed block.
constexpr const char* kReasoningEnd = "</think>\n\n";

// Rounds down, so anything under a millisecond gives 0. The steady clock keeps a change of the
// system time out of the figures.
std::int64_t ms_since(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

struct SamplerDeleter {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerDeleter>;

// Proposes the highest logit without regard to the grammar, which Turn::choose checks afterwards.
// On equal logits the lowest token id wins, so the choice is repeatable.
class GreedyTokens final : public TokenSource {
 public:
  llama_token propose(const float* logits, std::int32_t n_vocab) override {
    return static_cast<llama_token>(std::max_element(logits, logits + n_vocab) - logits);
  }
};

// Turns text into tokens without adding a start or end token, but with special markers recognised:
// "<|im_end|>" in the text becomes the marker's own token where the vocabulary has one. The
// render, boundary and marker checks all depend on that.
frames::Result<std::vector<llama_token>> tokenize(const llama_vocab* vocab, const std::string& text) {
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(text.size(), INT32_MAX));
  std::vector<llama_token> tokens(static_cast<std::size_t>(length) + 8);
  // The first try has room for one token per byte plus eight, so 5 bytes get 13 slots. A negative
  // result is minus the number of slots needed, which sizes the second try.
  std::int32_t n =
      llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()), false, true);
  if (n < 0) {
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()), false,
                       true);
  }
  if (n < 0) return frames::Failure::of(Code::GenerationFailed);
  tokens.resize(static_cast<std::size_t>(n));
  return tokens;
}

// Gives a token's bytes, special tokens included. They may be only part of a UTF-8 character, so
// callers must not treat one piece as whole text.
std::string piece_of(const llama_vocab* vocab, llama_token token) {
  char buffer[256];
  const int n = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, true);
  if (n >= 0) return std::string(buffer, static_cast<std::size_t>(n));
  // A negative count is minus the size needed, so the piece is fetched again into a buffer of
  // exactly that size. A second failure gives an empty string.
  std::string large(static_cast<std::size_t>(-n), '\0');
  const int m = llama_token_to_piece(vocab, token, large.data(), static_cast<std::int32_t>(large.size()), 0, true);
  large.resize(static_cast<std::size_t>(std::max(m, 0)));
  return large;
}

// The longest prefix that does not end inside a UTF-8 sequence.
std::size_t complete_utf8(std::string_view text) {
  // Steps back over continuation bytes to the last lead byte and compares the length it announces
  // with the bytes present. For "a" followed by E2 82, the lead E2 is found at back = 2 and needs
  // 3, so only the 1 byte of "a" is complete.
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;
    // A byte that is no valid lead counts as a character of its own, so broken output is passed on
    // instead of being held back for more.
    const std::size_t need = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    return need > back ? text.size() - back : text.size();
  }
  // Reached for empty text, or when the last bytes are all continuation bytes with no lead among
  // them. Waiting could not complete these, so the whole text is let through.
  return text.size();
}

// Sorts the nonzero results of llama_decode. 2 means the abort callback ended the call, which
// counts as a cancellation and not as an error; 1 means no room was found for the batch and is
// reported as a memory limit, together with -2 and -3.
frames::Failure decode_failure(std::int32_t status) {
  if (status == 2) return frames::Failure::cancellation();
  if (status == 1 || status == -2 || status == -3) return frames::Failure::of(Code::MemoryLimit);
  return frames::Failure::of(Code::GenerationFailed);
}

// Decodes tokens[from, end) at their positions; logits for the last one only.
frames::Status decode_range(llama_context* ctx, const std::vector<llama_token>& tokens, std::size_t from,
                            std::int64_t step, const std::stop_token& stop,
                            const std::function<void(std::size_t)>& progress) {
  const std::size_t total = tokens.size();
  // At least 1, since a step of zero would never move the loop forward.
  const std::size_t chunk = static_cast<std::size_t>(std::max<std::int64_t>(step, 1));
  llama_batch batch = llama_batch_init(static_cast<std::int32_t>(chunk), 0, 1);
  frames::Status status = frames::ok();
  // The context must already hold exactly the first `from` tokens, because positions are taken
  // from the index in the whole list. With `from` at or past the end nothing is decoded and no new
  // logits appear.
  std::size_t done = from;
  while (done < total) {
    // Checked between chunks, so the step size bounds how much work is queued after a stop.
    // Failures leave by break and not by return, so that the batch is freed below.
    if (stop.stop_requested()) {
      status = frames::Failure::cancellation();
      break;
    }
    // With 1000 tokens, a step of 512 and nothing done, the chunks are 0 to 511 and 512 to 999;
    // the last may be short.
    const std::size_t end = std::min(done + chunk, total);
    batch.n_tokens = static_cast<std::int32_t>(end - done);
    for (std::size_t i = 0; i < end - done; ++i) {
      batch.token[i] = tokens[done + i];
      batch.pos[i] = static_cast<llama_pos>(done + i);
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = 0;
      // True for the final token of the whole list and not of each chunk, so earlier chunks
      // produce no logits.
      batch.logits[i] = done + i == total - 1;
    }
    if (const std::int32_t rc = llama_decode(ctx, batch); rc != 0) {
      status = decode_failure(rc);
      break;
    }
    done = end;
    // Reports the position in the whole list, including the tokens before `from`, so progress on a
    // reused state starts partway.
    if (progress) progress(done);
  }
  llama_batch_free(batch);
  return status;
}

// `tokens` must be exactly what sequence 0 holds at this moment. They are stored beside the state,
// and later prompts are matched against them.
ChatEngine::Snapshot take_snapshot(llama_context* ctx, const std::vector<llama_token>& tokens) {
  ChatEngine::Snapshot s;
  s.tokens = tokens;
  s.state.resize(llama_state_seq_get_size(ctx, 0));
  // The first resize makes room for the announced size, the second trims to the bytes really
  // written. A failed copy writes 0 bytes and leaves an empty state, which restore refuses.
  s.state.resize(llama_state_seq_get_data(ctx, s.state.data(), s.state.size(), 0));
  return s;
}

// Starts the sequence from `snapshot`; false leaves it empty.
bool restore(llama_context* ctx, const ChatEngine::Snapshot& snapshot) {
  llama_memory_clear(llama_get_memory(ctx), false);
  if (snapshot.state.empty()) return false;
  // Zero means the state was not taken in. The sequence may then be partly filled, so it is
  // cleared again and the caller can decode from position 0.
  if (llama_state_seq_set_data(ctx, snapshot.state.data(), snapshot.state.size(), 0) == 0) {
    llama_memory_clear(llama_get_memory(ctx), false);
    return false;
  }
  return true;
}

// An empty prefix matches everything, so a caller for whom that is no match has to test for it.
// The size test comes first and keeps std::equal within `all`.
bool starts_with(const std::vector<llama_token>& all, const std::vector<llama_token>& prefix) {
  return prefix.size() <= all.size() && std::equal(prefix.begin(), prefix.end(), all.begin());
}

// Peak resident memory of the whole process in bytes, not of one turn. Linux counts ru_maxrss in
// KiB, hence the factor; 0 stands for unknown.
std::uint64_t peak_rss() {
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) != 0 || usage.ru_maxrss < 0) return 0;
  return static_cast<std::uint64_t>(usage.ru_maxrss) * 1024;
}

// The tool-call reader's rejection words, as log names.
talvorin::platform::log::Token rejection_reason(std::string_view word) {
  using talvorin::platform::log::Token;
  // Only these fixed words can reach the log. Any other text is logged as "unknown".
  for (const Token reason : {Token("incomplete_output"), Token("malformed_syntax"), Token("missing_tool_name"),
                             Token("invalid_arguments"), Token("undeclared_tool")})
    if (reason.view() == word) return reason;
  return "unknown";
}

bool known_role(const std::string& role) {
  return role == "system" || role == "user" || role == "assistant" || role == "tool";
}

// Text of nothing but whitespace gives an empty string. generate uses this to tell a blank answer
// from a real one; the answer itself is kept untrimmed.
std::string trimmed(const std::string& text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\r\n") - first + 1);
}

// The most likely token the grammar allows. The grammar checks each candidate's text against its
// rules, which costs much over a whole vocabulary: the few most likely are tried first, then the
// rest in tiers of growing size.
llama_token best_allowed(llama_sampler* grammar, const float* logits, std::int32_t n_vocab,
                         std::vector<llama_token_data>& candidates) {
  constexpr std::size_t kLeaders = 32;
  // Filled afresh at every call, because sorting reorders the entries and the grammar overwrites
  // logits. `candidates` must already hold n_vocab entries, which decode sees to.
  for (std::int32_t i = 0; i < n_vocab; ++i) candidates[static_cast<std::size_t>(i)] = {i, logits[i], 0.0F};
  const std::size_t leaders = std::min(kLeaders, candidates.size());
  std::partial_sort(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(leaders), candidates.end(),
                    scored_ahead);
  // The view covers just the sorted leaders. The grammar sets the logit of each token it forbids
  // to minus infinity and leaves the order alone, so the first finite entry is the best allowed
  // one.
  llama_token_data_array first{candidates.data(), leaders, -1, false};
  llama_sampler_apply(grammar, &first);
  for (std::size_t i = 0; i < leaders; ++i)
    if (!std::isinf(candidates[i].logit)) return candidates[i].id;
  return best_allowed_after(grammar, candidates, leaders);
}

}  // namespace

std::unique_ptr<TokenSource> greedy_tokens() { return std::make_unique<GreedyTokens>(); }

// Holds the parsed chat template. The first render creates it inside its try block, so a template
// that fails to parse ends that request with GenerationFailed.
struct ChatEngine::Template {
  talvorin::protocol::AssistantChatTemplate parsed = talvorin::protocol::AssistantChatTemplate::parse();
};

ChatEngine::ChatEngine(ModelAccess access, std::unique_ptr<TokenSource> tokens)
    : access_(std::move(access)), tokens_(std::move(tokens)) {}
ChatEngine::~ChatEngine() = default;

// Messages and tool schemas become the chat format's text, then tokens. generate and warm call
// this before load_weights, so access_.vocab() has to be usable by then.
frames::Result<std::vector<llama_token>> ChatEngine::render(const std::vector<MessageWire>& messages,
                                                            const std::vector<json>& tools) {
  // An unknown role is refused here, before the template sees it.
  for (const auto& m : messages)
    if (!known_role(m.role)) return frames::Failure::of(Code::InvalidRequest);
  const auto schemas = TRY(tool_schema_texts(tools));
  const json history = TRY(history_messages(messages));
  std::string text;
  try {
    if (!template_) template_ = std::make_unique<Template>();
    // The renderer takes another JSON type than the history's, so the history crosses over as text
    // and is parsed again.
    text = talvorin::protocol::render_assistant_chat(template_->parsed, common_json::parse(history.dump()), schemas);
  } catch (const std::exception&) {
    return frames::Failure::of(Code::GenerationFailed);
  }
  return tokenize(access_.vocab(), text);
}

// Finds the tokens of the system turn, tools included, by rendering the conversation twice with
// different user texts. What both share reaches into the user turn, and the result is cut just
// after the system turn's end. Tokenizing the system text alone could split differently at the
// edge.
frames::Result<std::vector<llama_token>> ChatEngine::system_turn_tokens(const std::string& system,
                                                                        const std::vector<json>& tools) {
  auto probe = [&](const char* user) {
    return render({{"system", system, std::nullopt, std::nullopt}, {"user", user, std::nullopt, std::nullopt}}, tools);
  };
  const auto a = TRY(probe("A"));
  const auto b = TRY(probe("B"));
  const auto common = static_cast<std::size_t>(std::mismatch(a.begin(), a.end(), b.begin(), b.end()).first - a.begin());
  const auto end_of_turn = TRY(tokenize(access_.vocab(), kEndOfTurn));
  const auto boundary = TRY(tokenize(access_.vocab(), kUserBoundary));
  // The last condition also keeps the subtraction below from wrapping around zero.
  if (!end_of_turn.empty() && end_of_turn.size() < boundary.size() && common >= boundary.size()) {
    // Searches backwards, so a boundary text quoted inside the system prompt does not win over the
    // real one. With 50 shared tokens, a boundary of 5 and an end of turn of 2, the first index
    // tried is 45; a match there returns the first 47 tokens.
    for (std::size_t i = common - boundary.size() + 1; i-- > 0;) {
      if (std::equal(boundary.begin(), boundary.end(), a.begin() + static_cast<std::ptrdiff_t>(i)))
        return std::vector<llama_token>(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(i + end_of_turn.size()));
    }
  }
  return frames::Failure::of(Code::InvalidRequest);
}

// How many conversations remember may keep. A memory figure of 0 means the system is asked; if it
// gives no answer either, the figure stays 0 and the smaller limit applies.
std::size_t ChatEngine::capacity() const {
  std::uint64_t memory = access_.physical_memory_bytes;
  if (memory == 0) {
    const long pages = sysconf(_SC_PHYS_PAGES);
    const long size = sysconf(_SC_PAGESIZE);
    if (pages > 0 && size > 0) memory = static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(size);
  }
  return memory < kLargeMemory ? 2 : 4;
}

// Gives the saved state of the system turn, building it on a miss. prefixes_ is ordered from least
// to most recently used. Building overwrites sequence 0 of the context, so it has to come before
// the turn's own prefill.
frames::Result<std::shared_ptr<ChatEngine::Snapshot>> ChatEngine::ensure_static_prefix(
    const std::string& system, const std::vector<llama_token>& full, const std::vector<json>& tools, bool kv8,
    const std::stop_token& stop) {
  // Everything that shapes the state is part of the key: the kind of context, the system text and
  // each tool schema in order.
  std::string key = std::string("kv=") + (kv8 ? "8" : "0") + "\n" + system + "\n";
  const auto schemas = TRY(tool_schema_texts(tools));
  for (std::size_t i = 0; i < schemas.size(); ++i) key += (i ? "\n" : "") + schemas[i];
  for (auto it = prefixes_.begin(); it != prefixes_.end(); ++it) {
    if (it->first != key) continue;
    // Moves the hit to the newest end without copying it, so back() is this entry from here on.
    prefixes_.splice(prefixes_.end(), prefixes_, it);
    // A matching key is not enough: the stored tokens must also begin this prompt. If they do not,
    // the prefix is built again and replaces the entry under the same key.
    if (starts_with(full, prefixes_.back().second->tokens)) return prefixes_.back().second;
    break;
  }
  const auto tokens = TRY(system_turn_tokens(system, tools));
  // The empty check is needed because an empty list would pass as a prefix of any prompt.
  if (!starts_with(full, tokens) || tokens.empty()) return frames::Failure::of(Code::InvalidRequest);
  llama_context* ctx = TRY(access_.context(kv8));
  llama_memory_clear(llama_get_memory(ctx), false);
  TRY(decode_range(ctx, tokens, 0, access_.prefill_step, stop, {}));
  // Shared ownership lets the caller go on using the prefix even if a later build pushes it out of
  // the list.
  auto prefix = std::make_shared<Snapshot>(take_snapshot(ctx, tokens));
  ++prefix_builds_;
  prefixes_.remove_if([&](const auto& p) { return p.first == key; });
  prefixes_.emplace_back(key, prefix);
  if (prefixes_.size() > kStaticPrefixCapacity) prefixes_.pop_front();
  return prefix;
}

// Gives the grammar text for a tool structure, from the store or newly compiled. The first letter
// is a mark and not grammar: L for one that waits for a tool call, F for one active from the first
// token. Turn's constructor splits it off again.
frames::Result<std::string> ChatEngine::grammar_for(const std::string& structure, bool& reused,
                                                    std::uint64_t& compile_ms) {
  for (auto it = grammars_.begin(); it != grammars_.end(); ++it) {
    if (it->first != structure) continue;
    grammars_.splice(grammars_.end(), grammars_, it);
    reused = true;
    compile_ms = 0;
    return grammars_.back().second;
  }
  const auto started = Clock::now();
  const llama_vocab* vocab = access_.vocab();
  const llama_token eos = llama_vocab_eos(vocab);
  // A vocabulary without a usable end token is refused, since the turn could not end within the
  // grammar.
  if (eos == LLAMA_TOKEN_NULL || eos >= llama_vocab_n_tokens(vocab))
    return frames::Failure::of(Code::TokenizerUnavailable);
  const auto grammar = TRY(grammar_of(structure));
  // Compiled once here so that a grammar llama.cpp cannot parse fails before decoding.
  SamplerPtr probe(llama_sampler_init_grammar(vocab, grammar.gbnf.c_str(), "root"));
  // The probe is freed on return. Each Turn creates its own sampler from the text, because a
  // grammar sampler carries its position in the rules.
  if (!probe) return frames::Failure::of(Code::GenerationFailed);
  std::string text = (grammar.lazy ? "L" : "F") + grammar.gbnf;
  ++compilations_;
  grammars_.remove_if([&](const auto& g) { return g.first == structure; });
  // The oldest goes before the new one is added, so the list stays within kGrammarCapacity.
  if (grammars_.size() >= kGrammarCapacity) grammars_.pop_front();
  grammars_.emplace_back(structure, text);
  reused = false;
  compile_ms = ms_since(started);
  return text;
}

// One turn's decoding: the tool grammar, the tool-call reader and the answer filter, and what the
// turn has produced so far.
struct ChatEngine::Turn {
  // Keeps references to nearly all its arguments, so they must outlive the turn; generate holds
  // them on its stack. `lazy` is declared ahead of `grammar_waiting` and is therefore set when
  // that one copies it.
  Turn(const ChatPayload& payload, const ChatSink& sink, StreamReporter& reporter, ChatResult& done,
       TokenSource& tokens, const llama_vocab* vocab, Clock::time_point start, const std::string& gbnf,
       std::string_view prompt_tail)
      : payload(payload),
        sink(sink),
        reporter(reporter),
        done(done),
        tokens(tokens),
        vocab(vocab),
        start(start),
        lazy(!gbnf.empty() && gbnf.front() == 'L'),
        rules(gbnf.empty() ? std::string() : gbnf.substr(1)),
        grammar_waiting(lazy),
        filter(prompt_tail),
        reader(declared_tools(payload)) {}

  const ChatPayload& payload;
  const ChatSink& sink;
  StreamReporter& reporter;
  ChatResult& done;
  TokenSource& tokens;
  const llama_vocab* vocab;
  const Clock::time_point start;
  // A grammar that waits for a tool call (lazy) starts when the text opens one: from there it
  // reads the call's text so far and then every token. (llama.cpp's own trigger patterns match a
  // regular expression against all the text so far at every token, which grows without bound.)
  const bool lazy;
  const std::string rules;
  SamplerPtr grammar;
  // True while a lazy grammar has no open call to follow. Tokens are then neither checked nor fed
  // to it.
  bool grammar_waiting;
  // Set apart from the status because decode can stop on a forbidden token with no failed status.
  // generate turns it into GenerationFailed in either case.
  bool grammar_failed = false;
  ResponseFilter filter;
  ToolCallReader reader;
  std::vector<llama_token_data> candidates;
  // Tokens still to be emitted without asking the model, used to close reasoning.
  std::vector<llama_token> forced;
  // Generated bytes not yet given to the reader. Between tokens this is at most the start of one
  // UTF-8 character.
  std::string raw;
  // True when the model ended the turn with an end token, false when the budget ran out or the
  // decoding broke off.
  bool natural = false;
  std::int64_t rejected = 0;

  static std::vector<std::string> declared_tools(const ChatPayload& payload) {
    std::vector<std::string> declared;
    for (const auto& t : payload.tools) declared.push_back(t["function"].value("name", ""));
    return declared;
  }

  // A grammar that does not wait starts with the turn.
  frames::Status open_grammar() {
    if (!rules.empty() && !lazy) {
      grammar.reset(llama_sampler_init_grammar(vocab, rules.c_str(), "root"));
      if (!grammar) return frames::Failure::of(Code::GenerationFailed);
    }
    return frames::ok();
  }

  // Brings a fresh grammar up to date with a call that has already begun by feeding it the tokens
  // of the call's text so far. Accepting a token that the rules do not allow can throw, and this
  // ends the turn.
  frames::Status start_grammar(const std::string& call_text) {
    grammar_waiting = false;
    grammar.reset(llama_sampler_init_grammar(vocab, rules.c_str(), "root"));
    if (!grammar) return frames::Failure::of(Code::GenerationFailed);
    const auto so_far = TRY(tokenize(vocab, call_text));
    try {
      for (const llama_token t : so_far) llama_sampler_accept(grammar.get(), t);
    } catch (const std::exception&) {
      grammar_failed = true;
      return frames::Failure::of(Code::GenerationFailed);
    }
    return frames::ok();
  }

  void first_output() {
    // At least 1, since 0 stands for no output yet.
    if (done.first_token_ms == 0) done.first_token_ms = std::max<std::int64_t>(ms_since(start), 1);
  }

  // A tool call may end open reasoning only where the filter has marked a tool boundary. Otherwise
  // the call came from within the reasoning and the turn is rejected.
  frames::Status close_reasoning() {
    if (filter.splitter.inside() && filter.tool_boundary) filter.splitter = ReasoningSplitter(false);
    if (filter.splitter.inside()) return reject(Rejection::MissingToolBoundary);
    return frames::ok();
  }

  frames::Status handle_call(const ToolCallEvent& e) {
    first_output();
    TRY(close_reasoning());
    if (grammar_waiting) TRY(start_grammar(kToolCallOpen));
    // A call when no tools were declared, or one beyond kMaxTools, ends the turn.
    if (payload.tools.empty() || done.tool_calls.size() == kMaxTools) return frames::Failure::of(Code::OutputLimit);
    // Free text may follow a call; another call starts the grammar again.
    if (lazy) {
      grammar.reset();
      grammar_waiting = true;
    }
    const std::string arguments = TRY(canonical_json(e.arguments, kArgumentsLimitBytes));
    // The same id goes into the result and the frame, so a later tool message can refer to either.
    const std::string id = e.id ? *e.id : random_call_id();
    done.tool_calls.push_back({id, "function", e.name, arguments});
    return sink.tool_call(ToolCallFrame{e.name, arguments, id});
  }

  frames::Status handle(const std::vector<ToolCallEvent>& events) {
    for (const auto& e : events) {
      switch (e.kind) {
        case ToolCallEvent::Kind::Text: {
          // The splitter separates reasoning from answer text before the filter sees it.
          // filter.text() is the whole answer so far, so text that is purely reasoning does not
          // count as first output.
          TRY(filter.accept(filter.splitter.feed(e.text)));
          if (!filter.text().empty()) first_output();
          reporter.progress(Stage::Generating, 0, 0);
          TRY(reporter.text(filter.text(), false));
          break;
        }
        case ToolCallEvent::Kind::Progress:
          first_output();
          TRY(close_reasoning());
          // The event carries the call's text so far, which the waiting grammar has to catch up
          // with before the next token is chosen.
          if (grammar_waiting) TRY(start_grammar(e.text));
          reporter.progress(Stage::Generating, 0, 0);
          TRY(reporter.prefix(e.text));
          break;
        case ToolCallEvent::Kind::Call:
          TRY(handle_call(e));
          break;
        case ToolCallEvent::Kind::Rejected:
          talvorin::platform::log::info("chat rejected_reason={}", rejection_reason(e.text));
          // Decoding goes on after a rejected call, but generate fails the turn if the count is
          // above zero.
          ++rejected;
          break;
      }
    }
    return frames::ok();
  }

  // This step's token: forced, proposed, or else the best the grammar allows; null when the
  // grammar allows none.
  llama_token choose(const float* logits, std::int32_t n_vocab) {
    if (!forced.empty()) {
      const llama_token token = forced.front();
      forced.erase(forced.begin());
      return token;
    }
    llama_token token = tokens.propose(logits, n_vocab);
    if (grammar) {
      // Checks the proposed token alone, which is far cheaper than the whole vocabulary. Its logit
      // starts at a finite 0, so an infinite one afterwards means the grammar forbids it.
      llama_token_data one{token, 0.0F, 0.0F};
      llama_token_data_array single{&one, 1, -1, false};
      llama_sampler_apply(grammar.get(), &single);
      if (std::isinf(one.logit)) {
        token = LLAMA_TOKEN_NULL;
        // A source that does not allow substitutes leaves the null token, and decode ends the turn
        // on it.
        if (tokens.substitutes()) token = best_allowed(grammar.get(), logits, n_vocab, candidates);
      }
    }
    return token;
  }

  // Reads a generated token: the grammar follows it, its text goes to the reader, and reasoning
  // ends at its budget.
  frames::Status accept(llama_token token, const ChatParameters& p, const std::vector<llama_token>& forced_close) {
    // Runs before the text reaches the reader. The token that opens a call is therefore not
    // accepted here; start_grammar feeds it as part of the call's text, and it is counted once.
    if (grammar && !grammar_waiting) {
      try {
        llama_sampler_accept(grammar.get(), token);
      } catch (const std::exception&) {
        grammar_failed = true;
        return frames::Failure::of(Code::GenerationFailed);
      }
    }
    raw += piece_of(vocab, token);
    const std::size_t whole = complete_utf8(raw);
    const bool was_inside = filter.splitter.inside();
    if (whole > 0) {
      // The status is tested only after the erase, so raw never keeps text that the reader has
      // already taken.
      frames::Status handled = handle(reader.feed(std::string_view(raw).substr(0, whole)));
      raw.erase(0, whole);
      TRY(handled);
    }
    // Looks at the state before and after the token, so the tokens that open and close reasoning
    // are counted as well.
    if (was_inside || filter.splitter.inside()) {
      ++done.thinking_tokens;
      // Reasoning ends at its budget, or earlier when the answer would have fewer than its
      // minimum of tokens left.
      const auto max_tokens = static_cast<std::int64_t>(p.max_tokens);
      // With a budget of 1000 and 2 closing tokens this turns true at 870 generated tokens, when
      // 130 are left: 128 for the answer and 2 for the close. `forced` must be empty below, or a
      // close under way would start over.
      const bool answer_room = max_tokens - static_cast<std::int64_t>(done.generated_tokens) <=
                               kMinAnswerTokens + static_cast<std::int64_t>(forced_close.size());
      if (filter.splitter.inside() && forced.empty() && (done.thinking_tokens >= p.thinking_budget || answer_room))
        forced = forced_close;
    }
    return frames::ok();
  }

  // Generates from the prefilled prompt until the end of the turn, the token budget, a stop or a
  // failure.
  frames::Status decode(llama_context* ctx, const ChatParameters& p, std::size_t prompt_tokens,
                        const std::vector<llama_token>& forced_close, const std::stop_token& stop) {
    tokens.begin_turn(vocab);
    const std::int32_t n_vocab = llama_vocab_n_tokens(vocab);
    candidates.resize(static_cast<std::size_t>(n_vocab));
    const auto decode_start = Clock::now();
    llama_batch next = llama_batch_init(1, 0, 1);
    frames::Status status = frames::ok();
    // The first generated token takes the index just after the prompt.
    auto position = static_cast<llama_pos>(prompt_tokens);
    while (done.generated_tokens < p.max_tokens) {
      if (stop.stop_requested()) {
        status = frames::Failure::cancellation();
        break;
      }
      // Index -1 is the last token with logits: the prompt's last on the first pass, the token
      // decoded at the end of the loop on later ones. The prefill must therefore have decoded at
      // least one token.
      const float* logits = llama_get_logits_ith(ctx, -1);
      if (logits == nullptr) {
        status = frames::Failure::of(Code::GenerationFailed);
        break;
      }
      const llama_token token = choose(logits, n_vocab);
      if (token == LLAMA_TOKEN_NULL) {
        grammar_failed = true;
        break;
      }
      ++done.generated_tokens;
      // The end token counts as generated, but it goes neither to the grammar nor to the reader
      // and is not decoded.
      if (llama_vocab_is_eog(vocab, token)) {
        natural = true;
        break;
      }
      // The token's text is handled before it is decoded, so a failure here saves that decoding
      // step.
      status = accept(token, p, forced_close);
      if (!status) break;
      next.n_tokens = 1;
      next.token[0] = token;
      next.pos[0] = position++;
      next.n_seq_id[0] = 1;
      next.seq_id[0][0] = 0;
      next.logits[0] = 1;
      if (const std::int32_t rc = llama_decode(ctx, next); rc != 0) {
        status = decode_failure(rc);
        break;
      }
    }
    llama_batch_free(next);
    done.decode_ms = ms_since(decode_start);
    // After a clean end the held-back bytes are flushed first, then the reader closes whatever
    // call or text is still open. The order matters, as finish may produce the last events.
    if (status && !grammar_failed) {
      if (!raw.empty()) status = handle(reader.feed(raw));
      if (status) status = handle(reader.finish());
    }
    return status;
  }
};

// The state a turn's prefill starts from: a kept conversation that this one continues, else the
// static system turn's prefix, else none. `carried` counts the generated tokens the kept state holds.
frames::Result<std::shared_ptr<const ChatEngine::Snapshot>> ChatEngine::starting_state(
    const ChatPayload& payload, const ChatParameters& p, const std::vector<llama_token>& wire,
    const std::string& signature, ChatResult& done, std::int64_t& carried, const std::stop_token& stop) {
  std::shared_ptr<const Snapshot> from;
  const auto max_tokens = static_cast<std::int64_t>(p.max_tokens);
  if (p.use_cache) {
    auto it = cache_.find(p.cache_key);
    if (it != cache_.end()) {
      const Entry& e = it->second;
      // The stored messages include the earlier answer, so a request continues them only if it
      // repeats them all and adds at least one more.
      const bool prefix = e.tools_signature == signature && e.messages.size() < payload.messages.size() &&
                          std::equal(e.messages.begin(), e.messages.end(), payload.messages.begin());
      // Counts the earlier turns' generated tokens on top of prompt and budget. A prompt of 3000,
      // a budget of 1000 and 500 carried tokens need a context of at least 4500.
      const bool fits =
          static_cast<std::int64_t>(wire.size()) + max_tokens + e.retained_generation_tokens <= kContextTokens;
      // Equal messages can still render to other tokens, so the stored prompt must also begin the
      // new one token for token. The earlier answer is not in the state and is decoded again as
      // part of the new prompt.
      if (prefix && fits && starts_with(wire, e.snapshot.tokens)) {
        // A copy, because generate erases the cache entry before the prefill uses this state.
        from = std::make_shared<const Snapshot>(e.snapshot);
        carried = e.retained_generation_tokens;
        done.wire_prefix_reused = true;
      }
    }
  }
  // Comes before the static prefix is looked up, since building one already decodes.
  access_.watch(stop);
  if (!from && payload.static_system && payload.messages.front().role == "system" &&
      payload.messages.front().content == *payload.static_system) {
    from = TRY(ensure_static_prefix(*payload.static_system, wire, payload.tools, p.kv_bits.has_value(), stop));
  }
  return from;
}

namespace {

// Prefill from the chosen state: only what it does not hold. Gives how many tokens it held.
frames::Result<std::size_t> prefill(llama_context* ctx, const std::vector<llama_token>& wire,
                                    const std::shared_ptr<const ChatEngine::Snapshot>& from, std::int64_t step,
                                    StreamReporter& reporter, ChatResult& done, const std::stop_token& stop) {
  const auto prefill_start = Clock::now();
  std::size_t cached = 0;
  // A state that cannot be restored costs time but not the turn: the prompt is then decoded from
  // the start.
  if (from && restore(ctx, *from))
    cached = from->tokens.size();
  else
    llama_memory_clear(llama_get_memory(ctx), false);
  // With 40 tokens held and a prompt of the same 40, nothing would be left to decode and there
  // would be no logits to choose from, so all 40 are read again.
  if (cached >= wire.size()) {
    // The last token is read again for its logits; a state cannot be cut back by one.
    llama_memory_clear(llama_get_memory(ctx), false);
    cached = 0;
  }
  const auto total = static_cast<std::int64_t>(wire.size());
  TRY(decode_range(ctx, wire, cached, step, stop,
                   [&](std::size_t n) { reporter.progress(Stage::Prefill, static_cast<std::int64_t>(n), total); }));
  done.prefill_ms = ms_since(prefill_start);
  done.prompt_tokens = total;
  // True for a static prefix as well as for a kept conversation; wire_prefix_reused is set for the
  // latter alone.
  done.reused_cache = cached > 0;
  return cached;
}

std::string prompt_tail(const llama_vocab* vocab, const std::vector<llama_token>& wire) {
  std::string tail;
  // A prompt of 300 tokens starts at 172 and gives its last 128; a shorter one is taken whole.
  for (std::size_t i = wire.size() > kPromptTailTokens ? wire.size() - kPromptTailTokens : 0; i < wire.size(); ++i)
    tail += piece_of(vocab, wire[i]);
  return tail;
}

}  // namespace

// Keeps the conversation with its answer, from the state after its prompt, for the next turn
// to continue; the least recently used go beyond the capacity.
void ChatEngine::remember(const ChatParameters& p, Snapshot after_prompt, const std::string& signature,
                          const ChatPayload& payload, const ChatResult& done, std::int64_t carried) {
  Entry entry;
  // The state holds the prompt but not the answer, and its token list says the same. The next
  // turn's prefix test compares against that list.
  entry.snapshot = std::move(after_prompt);
  entry.tools_signature = signature;
  entry.messages = payload.messages;
  MessageWire answer{"assistant", done.text, std::nullopt, std::nullopt};
  if (!done.tool_calls.empty()) answer.tool_calls = done.tool_calls;
  entry.messages.push_back(std::move(answer));
  entry.last_used = clock_;
  entry.retained_generation_tokens = carried + static_cast<std::int64_t>(done.generated_tokens);
  cache_[p.cache_key] = std::move(entry);
  const std::size_t limit = capacity();
  // The entry just stored has the highest clock value so far, so older ones go first.
  while (cache_.size() > limit) {
    auto oldest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it)
      if (it->second.last_used < oldest->second.last_used) oldest = it;
    cache_.erase(oldest);
  }
}

frames::Result<ChatResult> ChatEngine::generate(const ChatPayload& payload, const ChatParameters& p,
                                                const ChatSink& sink, std::stop_token stop) {
  const auto start = Clock::now();
  StreamReporter reporter(sink.now, sink.frame);
  reporter.progress(Stage::Loading, 0, 0);
  TRY(check_bounds(p, payload));
  // Bounded above: the token arithmetic below stays signed.
  const auto max_tokens = static_cast<std::int64_t>(p.max_tokens);
  const auto wire = TRY(render(payload.messages, payload.tools));
  // Prompt and full answer budget must fit together, so decoding cannot run out of context
  // halfway.
  if (static_cast<std::int64_t>(wire.size()) + max_tokens > kContextTokens) return frames::Failure::of(Code::TooLong);
  TRY(access_.load_weights(p.precision));
  const llama_vocab* vocab = access_.vocab();
  // The chat format's turn markers must be single tokens of this vocabulary.
  const auto end_marker = TRY(tokenize(vocab, "<|im_end|>"));
  if (end_marker.size() != 1) return frames::Failure::of(Code::GenerationFailed);
  const auto forced_close = TRY(tokenize(vocab, kReasoningEnd));

  TRY(validate_permissions(payload.permissions));
  std::optional<std::string> structure;
  if (!payload.tools.empty())
    structure =
        TRY(tool_structure(payload.tools, payload.permissions, payload.final_answer_only, payload.require_tool_call));
  const std::string signature = tools_signature(payload.tools);
  // Counts turns, not time; remember uses it to order conversations by last use.
  ++clock_;

  ChatResult done;
  done.precision = p.precision;  // the weights just loaded for it
  done.wire_prompt_tokens = wire.size();
  std::int64_t carried = 0;
  const auto from = TRY(starting_state(payload, p, wire, signature, done, carried, stop));
  std::string gbnf;
  if (structure) gbnf = TRY(grammar_for(*structure, done.grammar_reused, done.grammar_compile_ms));
  // The old entry goes before decoding starts, so a turn that fails or is stopped from here on
  // leaves nothing kept under this key. `from` has its own hold on the state.
  if (p.use_cache) cache_.erase(p.cache_key);
  const std::string tail = prompt_tail(vocab, wire);

  llama_context* ctx = TRY(access_.context(p.kv_bits.has_value()));
  const std::size_t cached = TRY(prefill(ctx, wire, from, access_.prefill_step, reporter, done, stop));
  std::optional<Snapshot> after_prompt;
  // Has to be taken before decode, which adds the generated tokens to the same sequence.
  if (p.use_cache) after_prompt = take_snapshot(ctx, wire);

  Turn turn(payload, sink, reporter, done, *tokens_, vocab, start, gbnf, tail);
  TRY(turn.open_grammar());
  frames::Status status = turn.decode(ctx, p, wire.size(), forced_close, stop);
  ResponseFilter& filter = turn.filter;
  // Written before the checks below, so failed turns are logged too. It carries counts and times,
  // not the text.
  talvorin::platform::log::info(
      "chat prompt_tokens={} cached_prompt_tokens={} generated_tokens={} wire_prefix_reused={} grammar_reused={} "
      "quote_sources={} public_text_bytes={} thinking_tokens={} tool_call_count={} prefill_ms={} decode_ms={} "
      "grammar_compile_ms={} total_ms={}",
      done.prompt_tokens, cached, done.generated_tokens, done.wire_prefix_reused, done.grammar_reused,
      payload.permissions.quote_ids.size(), filter.text().size(), done.thinking_tokens, done.tool_calls.size(),
      done.prefill_ms, done.decode_ms, done.grammar_compile_ms, ms_since(start));
  // Tested ahead of the status, which is still good when decode stopped because the grammar
  // allowed no token.
  if (turn.grammar_failed) return frames::Failure::of(Code::GenerationFailed);
  TRY(std::move(status));
  if (auto failed = reporter.failure()) return *failed;
  // Releases text the splitter was still holding back, so filter.text() is complete only after
  // this line.
  TRY(filter.accept(filter.splitter.finish()));
  if (filter.splitter.inside()) return reject(Rejection::UnfinishedReasoning);
  // A turn counts only if the model ended it itself, no call was rejected, and there is a call or
  // an answer that is not blank. Running into the token budget is therefore a failure.
  if (!turn.natural || turn.rejected > 0 || (done.tool_calls.empty() && trimmed(filter.text()).empty()))
    return frames::Failure::of(Code::GenerationFailed);

  done.text = filter.text();
  if (done.first_token_ms == 0 && !done.text.empty()) done.first_token_ms = ms_since(start);
  TRY(reporter.text(done.text, true));
  // Comes after all checks and after done.text is set, because the stored answer message is built
  // from it.
  if (p.use_cache && after_prompt) remember(p, std::move(*after_prompt), signature, payload, done, carried);
  done.total_ms = ms_since(start);
  done.peak_rss_bytes = peak_rss();
  return done;
}

// Prepares the static prefix and the tool grammar ahead of a first turn, without generating. Both
// land in the same stores that generate looks in.
frames::Status ChatEngine::warm(const ChatPayload& payload, talvorin::protocol::LanguageModelPrecision precision,
                                std::optional<std::int64_t> kv_bits, std::stop_token stop) {
  // Exactly a system message equal to static_system and an empty user message. The empty turn only
  // completes the prompt, so the prefix can be checked against it.
  const bool shape = payload.messages.size() == 2 && payload.messages[1].role == "user" &&
                     payload.messages[1].content.empty() && payload.static_system &&
                     payload.messages[0].role == "system" && payload.messages[0].content == *payload.static_system &&
                     payload.tools.size() <= kMaxTools;
  if (!shape) return frames::Failure::of(Code::InvalidRequest);
  const auto full = TRY(render(payload.messages, payload.tools));
  TRY(access_.load_weights(precision));
  if (stop.stop_requested()) return frames::Failure::cancellation();
  const auto end_marker = TRY(tokenize(access_.vocab(), "<|im_end|>"));
  if (end_marker.size() != 1) return frames::Failure::of(Code::GenerationFailed);
  access_.watch(stop);
  TRY(ensure_static_prefix(*payload.static_system, full, payload.tools, kv_bits.has_value(), stop));
  if (stop.stop_requested()) return frames::Failure::cancellation();
  if (!payload.tools.empty()) {
    const auto structure = TRY(tool_structure(payload.tools, payload.permissions, false, false));
    bool reused = false;
    std::uint64_t ms = 0;
    const bool known =
        std::any_of(grammars_.begin(), grammars_.end(), [&](const auto& g) { return g.first == structure; });
    if (!known) {
      // The whole list is copied because adding a grammar may also push out the oldest. Putting
      // the copy back after a stop undoes both.
      const auto before = grammars_;
      TRY(grammar_for(structure, reused, ms));
      if (stop.stop_requested()) {
        grammars_ = before;  // compiled just before the stop: not kept
        return frames::Failure::cancellation();
      }
    } else {
      // A known grammar is not compiled again; the call marks it as the most recently used.
      TRY(grammar_for(structure, reused, ms));
    }
  }
  return frames::ok();
}

// Without a key all conversations go. Static prefixes and grammars stay in either case; clear
// drops those too.
void ChatEngine::release(const std::optional<std::string>& cache_key) {
  if (cache_key)
    cache_.erase(*cache_key);
  else
    cache_.clear();
}

void ChatEngine::clear() {
  cache_.clear();
  prefixes_.clear();
  grammars_.clear();
}

std::vector<std::string> ChatEngine::cached_keys() const {
  std::vector<std::string> keys;
  for (const auto& [k, v] : cache_) keys.push_back(k);
  return keys;
}

// Size of the saved model state alone, without its tokens and messages; 0 for an unknown key.
std::size_t ChatEngine::snapshot_bytes(const std::string& cache_key) const {
  auto it = cache_.find(cache_key);
  return it == cache_.end() ? 0 : it->second.snapshot.state.size();
}

// Gives the logits after the last token. With a prefix above 0, that part is decoded, saved, wiped
// and restored before the rest is read; with 0 everything is decoded in one go, so the two results
// can be compared.
frames::Result<std::vector<float>> ChatEngine::read_with_snapshot(const std::vector<llama_token>& tokens,
                                                                  std::size_t prefix) {
  // The prefix must be shorter than the list, since at least one token has to be decoded after the
  // restore to produce logits.
  if (tokens.empty() || prefix >= tokens.size()) return frames::Failure::of(Code::GenerationFailed);
  TRY(access_.load_weights(talvorin::protocol::LanguageModelPrecision::Checkpoint));
  llama_context* ctx = TRY(access_.context(false));
  llama_memory_clear(llama_get_memory(ctx), false);
  std::size_t from = 0;
  if (prefix > 0) {
    const std::vector<llama_token> head(tokens.begin(), tokens.begin() + static_cast<std::ptrdiff_t>(prefix));
    TRY(decode_range(ctx, head, 0, access_.prefill_step, {}, {}));
    const Snapshot s = take_snapshot(ctx, head);
    // Something else runs in between, as another conversation would.
    llama_memory_clear(llama_get_memory(ctx), true);
    if (!restore(ctx, s)) return frames::Failure::of(Code::GenerationFailed);
    from = prefix;
  }
  TRY(decode_range(ctx, tokens, from, access_.prefill_step, {}, {}));
  const float* logits = llama_get_logits_ith(ctx, -1);
  if (logits == nullptr) return frames::Failure::of(Code::GenerationFailed);
  // Copied out, because the pointer refers to the context's own buffer, which the next decode
  // overwrites.
  return std::vector<float>(logits, logits + llama_vocab_n_tokens(access_.vocab()));
}

}  // namespace speech::language::chat
