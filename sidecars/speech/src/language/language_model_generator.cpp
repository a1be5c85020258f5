#include "language/language_model_generator.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <filesystem>
#include <limits>
#include <list>
#include <mutex>
#include <new>
#include <optional>
#include <span>
#include <sys/resource.h>
#include <utility>

#include "compute/cpu_backend.hpp"
#include "compute/free_cores.hpp"
#include "jinja/lexer.h"
#include "jinja/parser.h"
#include "jinja/runtime.h"
#include "jinja/value.h"
#include "json-schema-to-grammar.h"
#include "json.h"
#include "language/chat/chat_engine.hpp"
#include "language/grammar_choice.hpp"
#include "language/llama_runtime.hpp"
#include "protocol/summary_instruction.hpp"
#include "llama.h"
#include "protocol/summary_prompt_framing.hpp"
#include "platform/log/log.hpp"

namespace speech::language {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using Code = frames::LanguageModelFailure;

constexpr std::size_t kPromptLimitBytes = 2097152;
constexpr std::size_t kSchemaLimitBytes = 32768;
constexpr std::int64_t kMaxTokens = talvorin::protocol::kMaxGeneratedTokens;
constexpr std::size_t kGrammarCapacity = 6;
constexpr std::uint64_t kInstructionStateMemory = 17179869184;   // 16 GiB
constexpr std::uint64_t kConversationStateMemory = 25769803776;  // 24 GiB
// A draft prompt's conversation ends where its note format starts.
constexpr std::string_view kFormatMarker = "<output-format>\n";
// The pinned model file's revision: a state saved for another model never matches.
constexpr std::string_view kModelRevision = "e87f176479d0855a907a41277aca2f8ee7a09523";
constexpr auto kPreviewInterval = std::chrono::milliseconds(250);
// The characters that help a draft close its JSON near the end of the budget.
constexpr std::string_view kClosingCharacters[] = {"\"", "}", "]", "0", "1", "2", "3", "4",
                                                   "5",  "6", "7", "8", "9", ".", "!", "?"};
constexpr float kClosingBias = 100.0F;
constexpr float kEndBias = 200.0F;
constexpr float kHardPenalty = -10000.0F;
// In the last tokens of the budget the draft closes by a short way the grammar leaves: the end
// first; inside a string a piece that closes it; outside, pieces made only of JSON punctuation,
// those that close more brackets than they open or continue first; then anything else, the longest
// piece first, so forced text such as a key name takes few tokens. Sampling among all closing
// characters alike, as the hard reserve does, can keep a string open until the budget runs out.
constexpr std::int64_t kClosingReserve = 24;
constexpr float kEndRank = 5e4F;
constexpr float kCloseStringRank = 4e4F;
constexpr float kPunctuationRank = 2e4F;
constexpr float kRankPerBracket = 1000.0F;
constexpr float kRankPerByte = 100.0F;

std::int64_t ms_since(Clock::time_point from) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - from).count();
}

bool mentions_memory(std::string text) {
  std::ranges::transform(text, text.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return text.find("memory") != std::string::npos || text.find("allocat") != std::string::npos;
}

// The longest prefix that does not end inside a UTF-8 sequence.
std::size_t complete_utf8_length(std::string_view text) {
  std::size_t end = text.size();
  for (std::size_t back = 1; back <= 4 && back <= text.size(); ++back) {
    const auto c = static_cast<unsigned char>(text[text.size() - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    const std::size_t need = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 1;
    if (need > back) end = text.size() - back;
    break;
  }
  return end;
}

// Replaces every byte that is not part of a well-formed UTF-8 sequence with U+FFFD, so text from
// byte-level tokens can always be framed.
std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t need = c < 0x80                   ? 1
                       : (c >= 0xC2 && c <= 0xDF) ? 2
                       : (c >= 0xE0 && c <= 0xEF) ? 3
                       : (c >= 0xF0 && c <= 0xF4) ? 4
                                                  : 0;
    bool ok = need > 0 && i + need <= text.size();
    for (std::size_t k = 1; ok && k < need; ++k) ok = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    if (ok && need == 3) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xE0 && d < 0xA0) && !(c == 0xED && d >= 0xA0);
    }
    if (ok && need == 4) {
      const auto d = static_cast<unsigned char>(text[i + 1]);
      ok = !(c == 0xF0 && d < 0x90) && !(c == 0xF4 && d >= 0x90);
    }
    if (!ok) {
      out += "\xEF\xBF\xBD";
      ++i;
      continue;
    }
    out.append(text.substr(i, need));
    i += need;
  }
  return out;
}

struct ModelDeleter {
  void operator()(llama_model* m) const { llama_model_free(m); }
};
struct ContextDeleter {
  void operator()(llama_context* c) const { llama_free(c); }
};
struct SamplerDeleter {
  void operator()(llama_sampler* s) const { llama_sampler_free(s); }
};
struct ThreadpoolDeleter {
  void operator()(ggml_threadpool* t) const { compute::free_threadpool(t); }
};
using ThreadpoolPtr = std::unique_ptr<ggml_threadpool, ThreadpoolDeleter>;
using ModelPtr = std::unique_ptr<llama_model, ModelDeleter>;
using ContextPtr = std::unique_ptr<llama_context, ContextDeleter>;
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerDeleter>;

frames::Result<fs::path> only_gguf_file(const std::string& model_dir) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(model_dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".gguf" && it->is_regular_file(ec)) found.push_back(it->path());
  }
  if (ec || found.size() != 1) return frames::Failure::of(Code::TokenizerUnavailable);
  return found.front();
}

std::string token_text(const llama_vocab* vocab, llama_token token) {
  if (token == LLAMA_TOKEN_NULL) return {};
  const char* text = llama_vocab_get_text(vocab, token);
  return text ? text : "";
}

std::string piece_of(const llama_vocab* vocab, llama_token token) {
  char buffer[256];
  const int n = llama_token_to_piece(vocab, token, buffer, sizeof buffer, 0, false);
  if (n >= 0) return std::string(buffer, static_cast<std::size_t>(n));
  std::string large(static_cast<std::size_t>(-n), '\0');
  const int m = llama_token_to_piece(vocab, token, large.data(), static_cast<std::int32_t>(large.size()), 0, false);
  large.resize(static_cast<std::size_t>(std::max(m, 0)));
  return large;
}

frames::Failure decode_failure(std::int32_t status) {
  if (status == 2) return frames::Failure::cancellation();
  // 1: no memory slot for the batch; -2, -3: buffer allocation or compute failures.
  if (status == 1 || status == -2 || status == -3) return frames::Failure::of(Code::MemoryLimit);
  return frames::Failure::of(Code::GenerationFailed);
}

// A saved state and the number of leading prompt tokens it stands for.
struct PrefixState {
  SummaryInstructionCache::Entry* entry = nullptr;
  std::int64_t tokens = 0;
};

frames::Status check_request(const std::string& prompt, const frames::request::GenerateSummary& p) {
  const bool valid = !prompt.empty() && prompt.size() <= kPromptLimitBytes && p.max_tokens >= 1 &&
                     p.max_tokens <= static_cast<std::uint64_t>(kMaxTokens) && (!p.kv_bits || *p.kv_bits == 8) &&
                     std::isfinite(p.temperature) && p.temperature >= 0.0F && p.temperature <= 1.0F &&
                     (!p.output_schema || (!p.output_schema->empty() && p.temperature == 0.0F &&
                                           p.output_schema->size() <= kSchemaLimitBytes));
  if (!valid) return frames::Failure::of(Code::InvalidRequest);
  return frames::ok();
}

}  // namespace

struct LanguageModelGenerator::State {
  std::string directory;
  std::string kernel_library;
  fs::path gguf;
  LanguageModelSettings settings;
  ModelPtr vocab_model;
  const llama_vocab* vocab = nullptr;
  jinja::program chat_template;
  std::string template_source;
  std::string bos_text;
  std::string eos_text;
  ModelPtr model;
  // The context's threads, made once with it: without a pool of its own ggml starts and joins its
  // threads for every token. Declared first so that it outlives the context that uses it.
  ThreadpoolPtr thread_pool;
  ContextPtr context;
  bool context_kv8 = false;
  std::int32_t pool_threads = 1;
  // Schema text to grammar text, least recently used first.
  std::list<std::pair<std::string, std::string>> grammars;
  std::uint64_t compilations = 0;
  std::vector<float> closing_bias;
  // The hard reserve: everything but the closing characters pushed down, the end included.
  std::vector<float> hard_offset;
  // The order in which the last tokens close the draft, outside and inside a string.
  std::vector<float> closing_rank;
  std::vector<float> closing_rank_in_string;
  // Each token's first character, to pass over those the grammar refuses by it.
  TokenOpenings openings;
  std::stop_token stop;
  SummaryInstructionCache own_instruction_cache;
  // The state of one conversation before its note format, for the next draft with the same key.
  struct ConversationPrefix {
    std::string key;
    SummaryInstructionCache::Entry state;
  };
  std::optional<ConversationPrefix> conversation;
  std::unique_ptr<chat::ChatEngine> chat;

  SummaryInstructionCache& instruction_cache() {
    return settings.instruction_cache ? *settings.instruction_cache : own_instruction_cache;
  }

  frames::Result<std::vector<llama_token>> tokens_of(const std::string& prompt) const;
  frames::Status load_weights(talvorin::protocol::LanguageModelPrecision);
  frames::Status ensure_context(bool kv8);
  // Each decode call runs on as many of the pool's threads as the cores other programs leave free
  // now: a thread sharing a core with another program holds every step of the others back.
  void follow_free_cores() {
    const std::int32_t threads = compute::threads_for_free_cores(pool_threads);
    if (threads != llama_n_threads(context.get())) llama_set_n_threads(context.get(), threads, threads);
  }
  frames::Result<std::string> grammar_for(const std::string& schema);
  frames::Status prepare_closing_bias();
  // Reads the prompt, restoring the longest saved prefix state that matches it and saving the
  // others' states as the reading passes their ends. Returns the tokens whose state was restored.
  frames::Result<std::int64_t> prefill(const std::vector<llama_token>&, const frames::SummaryCallbacks&,
                                       std::span<const PrefixState> prefixes);
  frames::Result<frames::SummaryDraft> generate(const std::string& prompt, const frames::request::GenerateSummary&,
                                                const frames::SummaryCallbacks&);
  // generate's steps: the saved states its prompt may start from, the offset that closes a draft
  // near its budget, and a guided draft's next token.
  struct DraftPrefixes {
    SummaryInstructionCache::Entry* instruction = nullptr;
    std::int64_t instruction_tokens = 0;
    PrefixState conversation;
  };
  frames::Result<DraftPrefixes> draft_prefixes(const std::string& prompt, const std::vector<llama_token>& tokens,
                                               const frames::request::GenerateSummary&, bool guided);
  const float* closing_offset(std::int64_t generated, std::int64_t budget, bool in_string) const;
  frames::Result<llama_token> guided_token(llama_sampler* grammar, const float* logits, const float* offset,
                                           std::vector<llama_token_data>& candidates,
                                           std::vector<llama_token_data>& leaders, std::int64_t& first_choices);
  frames::Result<std::int64_t> count_conversation_tokens(const std::string& prompt,
                                                         const std::vector<llama_token>& tokens) const;
  frames::Result<std::int64_t> count_instruction_tokens(const std::string& prompt,
                                                        const std::vector<llama_token>& tokens) const;
};

namespace {

// Text, timings and the preview throttle of one decode.
struct Emitter {
  const frames::SummaryCallbacks& callbacks;
  Clock::time_point request_start;
  Clock::time_point loop_start;
  Clock::time_point last_preview;
  std::string text;
  bool first_seen = false;
  bool over_limit = false;
  std::int64_t first_token_ms = 0;
  std::int64_t prefill_ms = 0;

  void preview(bool force) {
    const auto now = Clock::now();
    if (!force && now - last_preview < kPreviewInterval) return;
    last_preview = now;
    if (callbacks.preview) callbacks.preview(valid_utf8(std::string_view(text).substr(0, complete_utf8_length(text))));
  }
  // False when the output grew past its limit.
  bool append(const std::string& piece, bool report_first) {
    text += piece;
    if (text.size() > LanguageModelGenerator::kOutputLimitBytes) {
      over_limit = true;
      return false;
    }
    if (!first_seen) {
      first_seen = true;
      first_token_ms = ms_since(request_start);
      prefill_ms = ms_since(loop_start);
      if (report_first && callbacks.progress) callbacks.progress(frames::EngineStage::WritingDraft, 0, 0);
    }
    return true;
  }
};

bool abort_requested(void* data) { return static_cast<const std::stop_token*>(data)->stop_requested(); }

llama_token greedy(const llama_token_data_array& cur) {
  llama_token best = LLAMA_TOKEN_NULL;
  float best_logit = -std::numeric_limits<float>::infinity();
  for (std::size_t i = 0; i < cur.size; ++i) {
    if (cur.data[i].logit > best_logit) {
      best_logit = cur.data[i].logit;
      best = cur.data[i].id;
    }
  }
  return best;
}

struct FirstChoices {
  llama_token token = LLAMA_TOKEN_NULL;  // none: look further
  bool best_is_top = false;              // the best-scored token of all was allowed
  bool refused = false;                  // one of the leaders was refused
};

// The grammar's choice without filtering the whole vocabulary: the few best-scored tokens (logits,
// plus `offset` when given) are tested together, and the first the grammar allows is the best it
// allows of all. With an offset, which holds only when the grammar restricts the choice, one of
// them must also be refused to know that it does; otherwise the caller filters everything. When
// no leader passes, the rest follow in tiers (language/grammar_choice.hpp).
FirstChoices best_allowed(llama_sampler* grammar, const float* logits, std::int32_t n_vocab, const float* offset,
                          std::vector<llama_token_data>& leaders) {
  constexpr std::size_t kLeaders = 16;
  leaders.clear();
  // A heap of the best so far whose front is the last of them.
  for (llama_token id = 0; id < n_vocab; ++id) {
    const llama_token_data d{id, offset ? logits[id] + offset[id] : logits[id], 0.0F};
    if (leaders.size() < kLeaders) {
      leaders.push_back(d);
      std::push_heap(leaders.begin(), leaders.end(), scored_ahead);
    } else if (scored_ahead(d, leaders.front())) {
      std::pop_heap(leaders.begin(), leaders.end(), scored_ahead);
      leaders.back() = d;
      std::push_heap(leaders.begin(), leaders.end(), scored_ahead);
    }
  }
  std::sort_heap(leaders.begin(), leaders.end(), scored_ahead);
  for (auto& d : leaders) d.logit = logits[d.id];
  llama_token_data_array cur{leaders.data(), leaders.size(), -1, false};
  llama_sampler_apply(grammar, &cur);
  FirstChoices out;
  bool refused = false;
  for (std::size_t i = 0; i < leaders.size(); ++i) {
    if (std::isinf(leaders[i].logit)) {
      refused = true;
    } else if (out.token == LLAMA_TOKEN_NULL) {
      out.token = leaders[i].id;
      out.best_is_top = i == 0;
    }
  }
  out.refused = refused;
  if (offset != nullptr && !refused) out.token = LLAMA_TOKEN_NULL;
  return out;
}

// An unguided draft's sampler: greedy at temperature 0, else seeded sampling at the temperature.
SamplerPtr free_sampler_for(const frames::request::GenerateSummary& p) {
  SamplerPtr sampler(llama_sampler_chain_init(llama_sampler_chain_default_params()));
  if (p.temperature == 0.0F) {
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_greedy());
  } else {
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_temp(p.temperature));
    llama_sampler_chain_add(sampler.get(), llama_sampler_init_dist(static_cast<std::uint32_t>(p.seed)));
  }
  return sampler;
}

}  // namespace

frames::Result<std::vector<llama_token>> LanguageModelGenerator::State::tokens_of(const std::string& prompt) const {
  std::string rendered;
  try {
    rendered = talvorin::protocol::render_summary_prompt(chat_template, template_source, prompt, bos_text, eos_text);
  } catch (const std::exception&) {
    return frames::Failure::of(Code::GenerationFailed);
  }
  const auto length = static_cast<std::int32_t>(std::min<std::size_t>(rendered.size(), INT32_MAX));
  std::vector<llama_token> tokens(static_cast<std::size_t>(length) + 8);
  std::int32_t n = llama_tokenize(vocab, rendered.data(), length, tokens.data(),
                                  static_cast<std::int32_t>(tokens.size()), false, true);
  if (n < 0) {
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, rendered.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()), false,
                       true);
  }
  if (n < 0) return frames::Failure::of(Code::GenerationFailed);
  tokens.resize(static_cast<std::size_t>(n));
  return tokens;
}

frames::Result<std::int64_t> LanguageModelGenerator::State::count_instruction_tokens(
    const std::string& prompt, const std::vector<llama_token>& tokens) const {
  if (!prompt.starts_with(talvorin::protocol::kTranscriptDraftPrefix)) return std::int64_t{0};
  const auto alone = TRY(tokens_of(std::string(talvorin::protocol::kTranscriptDraftPrefix)));
  const auto common = std::mismatch(alone.begin(), alone.end(), tokens.begin(), tokens.end());
  return static_cast<std::int64_t>(common.first - alone.begin());
}

frames::Result<std::int64_t> LanguageModelGenerator::State::count_conversation_tokens(
    const std::string& prompt, const std::vector<llama_token>& tokens) const {
  const auto at = prompt.rfind(kFormatMarker);
  if (at == std::string::npos) return std::int64_t{0};
  const auto alone = TRY(tokens_of(prompt.substr(0, at)));
  const auto common = std::mismatch(alone.begin(), alone.end(), tokens.begin(), tokens.end());
  return static_cast<std::int64_t>(common.first - alone.begin());
}

frames::Status LanguageModelGenerator::State::load_weights(talvorin::protocol::LanguageModelPrecision precision) {
  // No precision conversion at run time: the GGUF runs as shipped; the selective conversion needs
  // a GPU this build never has.
  if (precision == talvorin::protocol::LanguageModelPrecision::SelectiveFloat16)
    return frames::Failure::of(Code::InvalidRequest);
  if (model) return frames::ok();
  auto params = llama_model_default_params();
  (void)take_llama_error();
  model.reset(llama_model_load_from_file(gguf.c_str(), params));
  if (!model)
    return frames::Failure::of(mentions_memory(take_llama_error()) ? Code::MemoryLimit : Code::ModelLoadFailed);
  if (llama_vocab_n_tokens(llama_model_get_vocab(model.get())) != llama_vocab_n_tokens(vocab)) {
    model.reset();
    return frames::Failure::of(Code::ModelLoadFailed);
  }
  return frames::ok();
}

frames::Status LanguageModelGenerator::State::ensure_context(bool kv8) {
  if (context && context_kv8 == kv8) {
    follow_free_cores();
    return frames::ok();
  }
  context.reset();
  thread_pool.reset();
  auto params = llama_context_default_params();
  params.n_ctx = settings.context_tokens;
  params.n_batch = static_cast<std::uint32_t>(std::max<std::int64_t>(settings.prefill_step, 1));
  params.n_ubatch = std::min<std::uint32_t>(params.n_batch, 512);
  params.n_seq_max = 1;
  // Only the last position's logits are ever read: no room for a batch of vocabulary-wide rows.
  params.n_outputs_max = 1;
  // ggml's threads meet at a barrier after every step: on a small model extra threads cost more
  // than they compute. One per 100 M parameters, up to the setting.
  const auto by_size =
      static_cast<std::int32_t>(std::min<std::uint64_t>(llama_model_n_params(model.get()) / 100000000, 64));
  const std::int32_t threads = std::clamp(by_size, 1, std::max(settings.threads, 1));
  params.n_threads = threads;
  params.n_threads_batch = threads;
  params.no_perf = true;
  if (kv8) {
    // A quantised value cache needs flash attention.
    params.type_k = GGML_TYPE_Q8_0;
    params.type_v = GGML_TYPE_Q8_0;
    params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_ENABLED;
  }
  (void)take_llama_error();
  context.reset(llama_init_from_model(model.get(), params));
  if (!context)
    return frames::Failure::of(mentions_memory(take_llama_error()) ? Code::MemoryLimit : Code::GenerationFailed);
  thread_pool.reset(compute::new_threadpool(threads));
  if (!thread_pool) {
    context.reset();
    return frames::Failure::of(Code::GenerationFailed);
  }
  llama_attach_threadpool(context.get(), thread_pool.get(), nullptr);
  pool_threads = threads;
  follow_free_cores();
  context_kv8 = kv8;
  llama_set_abort_callback(context.get(), abort_requested, &stop);
  return frames::ok();
}

frames::Result<std::string> LanguageModelGenerator::State::grammar_for(const std::string& schema) {
  for (auto it = grammars.begin(); it != grammars.end(); ++it) {
    if (it->first != schema) continue;
    grammars.splice(grammars.end(), grammars, it);
    return grammars.back().second;
  }
  std::string grammar = TRY(compact_json_grammar(schema));
  ++compilations;
  if (grammars.size() >= kGrammarCapacity) grammars.pop_front();
  grammars.emplace_back(schema, grammar);
  return grammar;
}

frames::Status LanguageModelGenerator::State::prepare_closing_bias() {
  if (!closing_bias.empty()) return frames::ok();
  const std::int32_t n_vocab = llama_vocab_n_tokens(vocab);
  const llama_token eos = llama_vocab_eos(vocab);
  if (eos == LLAMA_TOKEN_NULL || eos < 0 || eos >= n_vocab) return frames::Failure::of(Code::TokenizerUnavailable);
  std::vector<float> bias(static_cast<std::size_t>(n_vocab), 0.0F);
  for (std::string_view character : kClosingCharacters) {
    llama_token ids[4];
    const std::int32_t n =
        llama_tokenize(vocab, character.data(), static_cast<std::int32_t>(character.size()), ids, 4, false, false);
    if (n == 1 && ids[0] >= 0 && ids[0] < n_vocab) bias[static_cast<std::size_t>(ids[0])] = kClosingBias;
  }
  bias[static_cast<std::size_t>(eos)] = kEndBias;
  std::vector<float> outside(static_cast<std::size_t>(n_vocab)), inside(static_cast<std::size_t>(n_vocab));
  for (llama_token id = 0; id < n_vocab; ++id) {
    const auto at = static_cast<std::size_t>(id);
    if (llama_vocab_is_eog(vocab, id)) {
      outside[at] = inside[at] = kEndRank;
      continue;
    }
    const std::string piece = piece_of(vocab, id);
    const bool punctuation = !piece.empty() && piece.find_first_not_of("\",:{}[]") == std::string::npos;
    // Brackets closed less those opened and commas: a piece such as `"},` or `"},{"` closes an object
    // only to begin the next, whose required keys then take more tokens than the budget has left.
    const auto closes = std::ranges::count_if(piece, [](char c) { return c == '}' || c == ']'; });
    const auto continues = std::ranges::count_if(piece, [](char c) { return c == '{' || c == '[' || c == ','; });
    const auto brackets = static_cast<float>(closes - continues);
    const float length = kRankPerByte * static_cast<float>(std::min<std::size_t>(piece.size(), 32));
    outside[at] = (punctuation ? kPunctuationRank + kRankPerBracket * brackets : kHardPenalty) + length;
    // Inside a string too, text the grammar forces (a key, an enumerated value) goes longest first.
    inside[at] =
        (punctuation && piece.front() == '"' ? kCloseStringRank + kRankPerBracket * brackets : kHardPenalty) + length;
  }
  std::vector<float> hard(static_cast<std::size_t>(n_vocab), 0.0F);
  for (llama_token id = 0; id < n_vocab; ++id) {
    const auto at = static_cast<std::size_t>(id);
    if (bias[at] <= 0.0F || llama_vocab_is_eog(vocab, id)) hard[at] = kHardPenalty;
  }
  hard_offset = std::move(hard);
  closing_rank_in_string = std::move(inside);
  closing_bias = std::move(bias);
  closing_rank = std::move(outside);
  openings = token_openings(vocab);
  return frames::ok();
}

frames::Result<std::int64_t> LanguageModelGenerator::State::prefill(const std::vector<llama_token>& tokens,
                                                                    const frames::SummaryCallbacks& callbacks,
                                                                    std::span<const PrefixState> prefixes) {
  llama_memory_t memory = llama_get_memory(context.get());
  // Forgetting the cells is enough: a cell is read only after it is written again. Zeroing the
  // buffers too would write the whole cache (gigabytes at the full context) before every draft.
  llama_memory_clear(memory, false);
  const auto total = static_cast<std::int64_t>(tokens.size());
  const std::int64_t step = std::max<std::int64_t>(settings.prefill_step, 1);
  // A state is kept only with a token after it, whose logits the first step needs.
  std::vector<PrefixState> kept;
  for (const PrefixState& p : prefixes)
    if (p.entry && p.tokens > 0 && p.tokens < total) kept.push_back(p);
  std::ranges::sort(kept, [](const PrefixState& a, const PrefixState& b) { return a.tokens > b.tokens; });
  std::int64_t done = 0;
  for (const PrefixState& p : kept) {
    const auto& saved = *p.entry;
    if (saved.state.empty() || saved.tokens.size() != static_cast<std::size_t>(p.tokens) ||
        !std::equal(saved.tokens.begin(), saved.tokens.end(), tokens.begin()))
      continue;
    if (llama_state_seq_set_data(context.get(), saved.state.data(), saved.state.size(), 0) > 0) {
      done = p.tokens;
      if (callbacks.progress) callbacks.progress(frames::EngineStage::ReadingConversation, done, total);
    } else {
      llama_memory_clear(memory, false);
    }
    break;
  }
  const std::int64_t restored = done;
  llama_batch batch = llama_batch_init(static_cast<std::int32_t>(step), 0, 1);
  frames::Status status = frames::ok();
  while (done < total) {
    if (stop.stop_requested()) {
      status = frames::Failure::cancellation();
      break;
    }
    std::int64_t end = std::min(done + step, total);
    // Each step ends at the next prefix whose state is to be saved.
    for (const PrefixState& p : kept)
      if (p.tokens > done) end = std::min(end, p.tokens);
    batch.n_tokens = static_cast<std::int32_t>(end - done);
    for (std::int64_t i = 0; i < end - done; ++i) {
      batch.token[i] = tokens[static_cast<std::size_t>(done + i)];
      batch.pos[i] = static_cast<llama_pos>(done + i);
      batch.n_seq_id[i] = 1;
      batch.seq_id[i][0] = 0;
      batch.logits[i] = done + i == total - 1;
    }
    follow_free_cores();
    if (const std::int32_t rc = llama_decode(context.get(), batch); rc != 0) {
      status = decode_failure(rc);
      break;
    }
    done = end;
    for (const PrefixState& p : kept) {
      if (p.tokens != done) continue;
      auto& saved = *p.entry;
      saved.state.resize(llama_state_seq_get_size(context.get(), 0));
      saved.state.resize(llama_state_seq_get_data(context.get(), saved.state.data(), saved.state.size(), 0));
      saved.tokens.assign(tokens.begin(), tokens.begin() + p.tokens);
    }
    if (callbacks.progress) callbacks.progress(frames::EngineStage::ReadingConversation, done, total);
  }
  llama_batch_free(batch);
  if (!status) return status.error();
  return restored;
}

frames::Result<LanguageModelGenerator::State::DraftPrefixes> LanguageModelGenerator::State::draft_prefixes(
    const std::string& prompt, const std::vector<llama_token>& tokens, const frames::request::GenerateSummary& p,
    bool guided) {
  // The instruction state: dropped on small machines, used by guided drafts on the others. The
  // conversation's state, named by the request's key, only on the largest machines.
  DraftPrefixes out;
  const std::string signature = instruction_signature(p.precision, p.kv_bits);
  if (settings.physical_memory_bytes < kInstructionStateMemory) {
    instruction_cache().clear();
    conversation.reset();
    return out;
  }
  if (guided) {
    out.instruction_tokens = TRY(count_instruction_tokens(prompt, tokens));
    if (out.instruction_tokens >= 1) {
      auto* entry = instruction_cache().entry();
      if (!entry || entry->directory != directory || entry->kernel_library != kernel_library ||
          entry->signature != signature) {
        instruction_cache().store({directory, kernel_library, signature, {}, {}});
        entry = instruction_cache().entry();
      }
      out.instruction = entry;
    }
  }
  if (settings.physical_memory_bytes >= kConversationStateMemory && p.cache_key &&
      prompt.find(kFormatMarker) != std::string::npos) {
    const std::int64_t shared = TRY(count_conversation_tokens(prompt, tokens));
    if (!conversation || conversation->key != *p.cache_key) conversation = ConversationPrefix{*p.cache_key, {}};
    // A state read with other weights or another cache layout is never restored.
    if (conversation->state.signature != signature)
      conversation->state = {directory, kernel_library, signature, {}, {}};
    if (guided) out.conversation = {&conversation->state, shared};
  } else {
    conversation.reset();
  }
  return out;
}

// In the window before the budget the draft closes by scores that add a stage's offsets to the
// logits, when the grammar restricts the choice (it nearly always does). None before it.
const float* LanguageModelGenerator::State::closing_offset(std::int64_t generated, std::int64_t budget,
                                                           bool in_string) const {
  if (generated < budget - kCompletionReserve) return nullptr;
  const bool hard = generated >= budget - kHardReserve;
  const bool closing = generated >= budget - kClosingReserve;
  return closing ? (in_string ? closing_rank_in_string.data() : closing_rank.data())
         : hard  ? hard_offset.data()
                 : closing_bias.data();
}

// The best token the grammar allows, by the logits plus `offset` when given; the grammar then
// reads it.
frames::Result<llama_token> LanguageModelGenerator::State::guided_token(llama_sampler* grammar, const float* logits,
                                                                        const float* offset,
                                                                        std::vector<llama_token_data>& candidates,
                                                                        std::vector<llama_token_data>& leaders,
                                                                        std::int64_t& first_choices) {
  const auto n_vocab = static_cast<std::int32_t>(candidates.size());
  FirstChoices first;
  if (!settings.whole_vocabulary_grammar) first = best_allowed(grammar, logits, n_vocab, offset, leaders);
  if (first.best_is_top) ++first_choices;
  llama_token token = first.token;
  if (token == LLAMA_TOKEN_NULL && !settings.whole_vocabulary_grammar && (offset == nullptr || first.refused)) {
    // Every leader refused: the grammar restricts the choice, so with an offset the score is
    // the sum. The leaders are the first in that order; the rest follow in tiers.
    for (llama_token id = 0; id < n_vocab; ++id)
      candidates[static_cast<std::size_t>(id)] = {id, offset ? logits[id] + offset[id] : logits[id], 0.0F};
    std::nth_element(candidates.begin(), candidates.begin() + static_cast<std::ptrdiff_t>(leaders.size()),
                     candidates.end(), scored_ahead);
    token = best_allowed_after(grammar, candidates, leaders.size(), &openings);
  } else if (token == LLAMA_TOKEN_NULL) {
    for (llama_token id = 0; id < n_vocab; ++id) candidates[static_cast<std::size_t>(id)] = {id, logits[id], 0.0F};
    llama_token_data_array cur{candidates.data(), candidates.size(), -1, false};
    llama_sampler_apply(grammar, &cur);
    const bool restricted =
        std::any_of(cur.data, cur.data + cur.size, [](const llama_token_data& d) { return std::isinf(d.logit); });
    if (offset != nullptr && restricted) {
      for (std::size_t i = 0; i < cur.size; ++i) {
        auto& d = cur.data[i];
        if (!std::isinf(d.logit)) d.logit += offset[static_cast<std::size_t>(d.id)];
      }
    }
    token = greedy(cur);
  }
  if (token == LLAMA_TOKEN_NULL) return frames::Failure::of(Code::GenerationFailed);
  try {
    llama_sampler_accept(grammar, token);
  } catch (const std::exception&) {
    return frames::Failure::of(Code::GenerationFailed);
  }
  return token;
}

frames::Result<frames::SummaryDraft> LanguageModelGenerator::State::generate(
    const std::string& prompt, const frames::request::GenerateSummary& p, const frames::SummaryCallbacks& callbacks) {
  const auto started = Clock::now();
  TRY(check_request(prompt, p));
  const auto budget = static_cast<std::int64_t>(p.max_tokens);  // 1 to kMaxTokens, checked above
  const std::vector<llama_token> tokens = TRY(tokens_of(prompt));
  const auto n_prompt = static_cast<std::int64_t>(tokens.size());
  if (n_prompt + budget > kContextAllowance) return frames::Failure::of(Code::TooLong);
  if (tokens.empty()) return frames::Failure::of(Code::GenerationFailed);
  if (stop.stop_requested()) return frames::Failure::cancellation();
  if (callbacks.progress) callbacks.progress(frames::EngineStage::LoadingLanguageModel, 0, 1);
  TRY(load_weights(p.precision));
  const std::int64_t load_ms = ms_since(started);

  const auto grammar_start = Clock::now();
  SamplerPtr grammar;
  if (p.output_schema) {
    TRY(prepare_closing_bias());
    const std::string gbnf = TRY(grammar_for(*p.output_schema));
    grammar.reset(llama_sampler_init_grammar(vocab, gbnf.c_str(), "root"));
    if (!grammar) return frames::Failure::of(Code::GenerationFailed);
  }
  const std::int64_t grammar_setup_ms = p.output_schema ? ms_since(grammar_start) : 0;

  const DraftPrefixes saved = TRY(draft_prefixes(prompt, tokens, p, grammar != nullptr));
  SummaryInstructionCache::Entry* entry = saved.instruction;
  const PrefixState conversation_prefix = saved.conversation;

  if (callbacks.progress) callbacks.progress(frames::EngineStage::ReadingConversation, 0, n_prompt);
  TRY(ensure_context(p.output_schema && p.kv_bits == 8));
  const auto loop_start = Clock::now();
  Emitter emit{callbacks, started, loop_start, loop_start};
  const PrefixState prefixes[] = {{entry, saved.instruction_tokens}, conversation_prefix};
  const std::int64_t reused = TRY(prefill(tokens, callbacks, prefixes));
  const std::int64_t prompt_ms = ms_since(loop_start);
  const auto decode_start = Clock::now();

  const std::int32_t n_vocab = llama_vocab_n_tokens(vocab);
  std::vector<llama_token_data> candidates(static_cast<std::size_t>(n_vocab));
  SamplerPtr free_sampler;
  if (!grammar) free_sampler = free_sampler_for(p);

  std::int64_t generated = 0;
  std::int64_t first_choices = 0;
  std::vector<llama_token_data> leaders;
  bool in_string = false;  // guided: the text so far ends inside a JSON string
  bool escaped = false;
  bool ended = false;     // end of sequence, or the grammar's end
  bool complete = false;  // free loop: a complete JSON object was found
  while (generated < budget) {
    if (stop.stop_requested()) return frames::Failure::cancellation();
    const float* logits = llama_get_logits_ith(context.get(), -1);
    if (logits == nullptr) return frames::Failure::of(Code::GenerationFailed);
    llama_token token = LLAMA_TOKEN_NULL;
    if (grammar) {
      const float* offset = closing_offset(generated, budget, in_string);
      token = TRY(guided_token(grammar.get(), logits, offset, candidates, leaders, first_choices));
    } else {
      // Greedy: the first of the largest logits, as llama.cpp's greedy stage picks it, without
      // copying the whole vocabulary into a candidate list for every token.
      token = p.temperature == 0.0F ? static_cast<llama_token>(std::max_element(logits, logits + n_vocab) - logits)
                                    : llama_sampler_sample(free_sampler.get(), context.get(), -1);
    }
    if (llama_vocab_is_eog(vocab, token)) {
      ended = true;
      break;
    }
    ++generated;
    const std::string piece = piece_of(vocab, token);
    if (!emit.append(piece, grammar != nullptr)) break;
    for (const char c : piece) {
      if (escaped)
        escaped = false;
      else if (in_string && c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = !in_string;
    }
    if (!grammar) {
      if (piece.find('}') != std::string::npos && is_complete_json_object(emit.text)) {
        complete = true;
        emit.preview(false);
        break;
      }
      if (generated == 1) emit.preview(true);
      if (callbacks.progress) callbacks.progress(frames::EngineStage::WritingDraft, generated, budget);
    }
    emit.preview(false);
    if (generated == budget) break;
    llama_batch next = llama_batch_get_one(&token, 1);
    follow_free_cores();
    if (const std::int32_t rc = llama_decode(context.get(), next); rc != 0) return decode_failure(rc);
  }
  if (stop.stop_requested()) return frames::Failure::cancellation();
  if (emit.over_limit) return frames::Failure::of(Code::OutputLimit);
  if (grammar && !ended && !is_complete_json_object(emit.text)) return frames::Failure::of(Code::OutputLimit);

  if (grammar) {
    rusage usage{};
    (void)getrusage(RUSAGE_SELF, &usage);
    const std::size_t state_bytes =
        (entry ? entry->state.size() : 0) + (conversation_prefix.entry ? conversation_prefix.entry->state.size() : 0);
    talvorin::platform::log::info(
        "summary: cached_prompt_tokens={} mlx_peak_memory_bytes={} mlx_active_memory_bytes={} mlx_peak_scope=request",
        reused, static_cast<long long>(usage.ru_maxrss) * 1024, state_bytes);
  }
  frames::SummaryDraft out;
  out.first_choice_tokens = first_choices;
  out.text = grammar ? std::move(emit.text) : valid_utf8(emit.text.substr(0, complete_utf8_length(emit.text)));
  if (callbacks.preview) callbacks.preview(out.text);
  if (grammar && callbacks.progress) callbacks.progress(frames::EngineStage::WritingDraft, generated, budget);
  out.prompt_tokens = static_cast<std::uint64_t>(n_prompt);
  out.generated_tokens = static_cast<std::uint64_t>(generated);
  out.load_ms = static_cast<std::uint64_t>(load_ms);
  out.grammar_setup_ms = static_cast<std::uint64_t>(grammar_setup_ms);
  out.first_token_ms = emit.first_seen ? static_cast<std::uint64_t>(emit.first_token_ms) : 0;
  out.cache_limit_bytes = settings.cache_limit_bytes;
  if (grammar) {
    const std::int64_t prefill_ms = emit.first_seen ? emit.prefill_ms : 0;
    out.prefill_ms = static_cast<std::uint64_t>(prefill_ms);
    out.decode_ms = static_cast<std::uint64_t>(std::max<std::int64_t>(ms_since(loop_start) - prefill_ms, 0));
  } else {
    out.prefill_ms = static_cast<std::uint64_t>(prompt_ms);
    out.decode_ms = static_cast<std::uint64_t>(ms_since(decode_start));
    out.reached_token_limit = !ended && !complete && generated == budget;
  }
  return out;
}

LanguageModelGenerator::LanguageModelGenerator(std::unique_ptr<State> state) : state_(std::move(state)) {}
LanguageModelGenerator::~LanguageModelGenerator() = default;

frames::Result<std::shared_ptr<LanguageModelGenerator>> LanguageModelGenerator::load(const std::string& model_dir,
                                                                                     const std::string& kernel_library,
                                                                                     LanguageModelSettings settings) {
  start_llama_runtime();
  auto state = std::make_unique<State>();
  state->directory = model_dir;
  state->kernel_library = kernel_library;
  state->settings = settings;
  state->gguf = TRY(only_gguf_file(model_dir));
  auto params = llama_model_default_params();
  params.vocab_only = true;
  state->vocab_model.reset(llama_model_load_from_file(state->gguf.c_str(), params));
  if (!state->vocab_model) return frames::Failure::of(Code::TokenizerUnavailable);
  state->vocab = llama_model_get_vocab(state->vocab_model.get());
  const char* source = llama_model_chat_template(state->vocab_model.get(), nullptr);
  if (source == nullptr || llama_vocab_n_tokens(state->vocab) <= 0)
    return frames::Failure::of(Code::TokenizerUnavailable);
  try {
    jinja::lexer lexer;
    auto lexed = lexer.tokenize(source);
    state->chat_template = jinja::parse_from_tokens(lexed);
    state->template_source = lexed.source;
  } catch (const std::exception&) {
    return frames::Failure::of(Code::TokenizerUnavailable);
  }
  state->bos_text = token_text(state->vocab, llama_vocab_bos(state->vocab));
  state->eos_text = token_text(state->vocab, llama_vocab_eos(state->vocab));
  State* s = state.get();
  chat::ModelAccess access;
  access.load_weights = [s](talvorin::protocol::LanguageModelPrecision p) { return s->load_weights(p); };
  access.context = [s](bool kv8) -> frames::Result<llama_context*> {
    TRY(s->ensure_context(kv8));
    return s->context.get();
  };
  access.vocab = [s] { return s->vocab; };
  access.watch = [s](std::stop_token stop) { s->stop = std::move(stop); };
  access.prefill_step = settings.prefill_step;
  access.physical_memory_bytes = settings.physical_memory_bytes;
  state->chat = std::make_unique<chat::ChatEngine>(
      std::move(access), settings.chat_tokens ? settings.chat_tokens() : chat::greedy_tokens());
  return std::shared_ptr<LanguageModelGenerator>(new LanguageModelGenerator(std::move(state)));
}

void LanguageModelGenerator::unload() {
  state_->chat->clear();
  state_->conversation.reset();
  state_->context.reset();
  state_->thread_pool.reset();
  state_->model.reset();
  state_->grammars.clear();
  state_->closing_bias.clear();
  state_->hard_offset.clear();
  state_->openings = {};
}

bool LanguageModelGenerator::matches(const std::string& model_dir, const std::string& kernel_library) const {
  return model_dir == state_->directory && kernel_library == state_->kernel_library;
}

frames::Result<frames::SummaryDraft> LanguageModelGenerator::generate(
    const std::string& prompt, const frames::request::GenerateSummary& parameters,
    const frames::SummaryCallbacks& callbacks, std::stop_token stop) {
  state_->stop = std::move(stop);
  try {
    auto result = state_->generate(prompt, parameters, callbacks);
    state_->stop = {};
    return result;
  } catch (const std::bad_alloc&) {
    state_->stop = {};
    return frames::Failure::of(Code::MemoryLimit);
  } catch (const std::exception& e) {
    state_->stop = {};
    return frames::Failure::of(mentions_memory(e.what()) ? Code::MemoryLimit : Code::GenerationFailed);
  }
}

bool LanguageModelGenerator::has_cached_chat() const { return state_->chat->has_cached_chat(); }

chat::ChatEngine& LanguageModelGenerator::chat_engine() { return *state_->chat; }

frames::Result<frames::response::ChatDone> LanguageModelGenerator::generate_chat(const std::string& payload,
                                                                                 const std::string& header,
                                                                                 const ChatFrameSender& send,
                                                                                 std::stop_token stop) {
  const auto parsed = nlohmann::json::parse(header, nullptr, false);
  const auto parameters = TRY(chat::read_parameters(parsed));
  const auto conversation = TRY(chat::read_payload(payload));
  chat::ChatSink sink;
  sink.frame = [&](const chat::StreamFrame& f) -> frames::Status {
    switch (f.kind) {
      case chat::StreamFrame::Kind::Text:
        return send(frames::response::ChatDelta{f.text});
      case chat::StreamFrame::Kind::Prefix:
        return send(frames::response::ChatToolProgress{f.text});
      case chat::StreamFrame::Kind::Progress:
        return send(frames::response::ChatProgress{f.stage, static_cast<std::uint64_t>(f.completed),
                                                   static_cast<std::uint64_t>(f.total)});
    }
    return frames::ok();
  };
  sink.tool_call = [&](const chat::ToolCallFrame& call) {
    return send(frames::response::ChatToolCall{call.name, call.arguments, call.call_id});
  };
  frames::Result<chat::ChatResult> done = frames::Failure::of(Code::GenerationFailed);
  try {
    done = state_->chat->generate(conversation, parameters, sink, std::move(stop));
  } catch (const std::bad_alloc&) {
    done = frames::Failure::of(Code::MemoryLimit);
  } catch (const std::exception& e) {
    done = frames::Failure::of(mentions_memory(e.what()) ? Code::MemoryLimit : Code::GenerationFailed);
  }
  state_->stop = {};
  if (!done) return std::move(done).error();
  // The calls went out as their own frames; the reply is the record alone.
  return static_cast<frames::response::ChatDone&&>(std::move(*done));
}

frames::Status LanguageModelGenerator::warm_chat(const std::string& payload, const frames::request::WarmChat& request,
                                                 std::stop_token stop) {
  const auto conversation = TRY(chat::read_payload(payload));
  std::optional<std::int64_t> bits;
  if (request.kv_bits) bits = *request.kv_bits;
  frames::Status status = frames::ok();
  try {
    status = state_->chat->warm(conversation, request.precision, bits, std::move(stop));
  } catch (const std::bad_alloc&) {
    status = frames::Failure::of(Code::MemoryLimit);
  } catch (const std::exception& e) {
    status = frames::Failure::of(mentions_memory(e.what()) ? Code::MemoryLimit : Code::GenerationFailed);
  }
  state_->stop = {};
  return status;
}

void LanguageModelGenerator::release_chat(const std::optional<std::string>& cache_key) {
  state_->chat->release(cache_key);
}

void LanguageModelGenerator::release_working_memory() {
  state_->context.reset();
  state_->thread_pool.reset();
}

frames::Result<std::vector<std::int32_t>> LanguageModelGenerator::prompt_tokens(const std::string& prompt) const {
  return state_->tokens_of(prompt);
}

frames::Result<std::int64_t> LanguageModelGenerator::instruction_token_count(
    const std::string& prompt, const std::vector<std::int32_t>& tokens) const {
  return state_->count_instruction_tokens(prompt, tokens);
}

std::string LanguageModelGenerator::instruction_signature(talvorin::protocol::LanguageModelPrecision precision,
                                                          std::optional<std::int64_t> kv_bits) {
  // The prefill mode has no variants here: "default" stands in its place.
  return std::string(kModelRevision) + ":" + std::string(frames::as_str(precision)) + ":" +
         std::to_string(kv_bits.value_or(0)) + ":21:default";
}

frames::Result<LanguageModelGenerator::PromptReading> LanguageModelGenerator::read_prompt(
    const std::vector<std::int32_t>& tokens, std::int64_t prefix, SummaryInstructionCache::Entry* entry) {
  if (tokens.empty()) return frames::Failure::of(Code::GenerationFailed);
  TRY(state_->load_weights(talvorin::protocol::LanguageModelPrecision::Checkpoint));
  TRY(state_->ensure_context(false));
  PromptReading out;
  const PrefixState prefixes[] = {{entry, prefix}};
  out.restored = TRY(state_->prefill(tokens, {}, prefixes));
  const float* logits = llama_get_logits_ith(state_->context.get(), -1);
  if (logits == nullptr) return frames::Failure::of(Code::GenerationFailed);
  out.logits.assign(logits, logits + llama_vocab_n_tokens(state_->vocab));
  return out;
}

std::uint64_t LanguageModelGenerator::grammar_compilations() const { return state_->compilations; }
std::optional<std::string> LanguageModelGenerator::conversation_key() const {
  if (!state_->conversation) return std::nullopt;
  return state_->conversation->key;
}
bool LanguageModelGenerator::weights_resident() const { return state_->model != nullptr; }
bool LanguageModelGenerator::working_memory_resident() const { return state_->context != nullptr; }
std::int32_t LanguageModelGenerator::context_threads() const {
  return state_->context ? llama_n_threads(state_->context.get()) : 0;
}

frames::Result<std::string> compact_json_grammar(const std::string& schema) {
  std::string grammar;
  try {
    grammar = json_schema_to_grammar(common_json::parse(schema));
  } catch (const std::exception&) {
    return frames::Failure::of(Code::GenerationFailed);
  }
  // The converter lets whitespace in between JSON tokens; the draft is compact. Its exponents may
  // have 16 digits, past what a double holds: two keep every number readable.
  constexpr std::string_view kLongExponent = "([eE] [-+]? integral-part)?";
  if (auto at = grammar.find(kLongExponent); at != std::string::npos)
    grammar.replace(at, kLongExponent.size(), "([eE] [-+]? [0-9]{1,2})?");
  std::string out;
  std::size_t begin = 0;
  while (begin < grammar.size()) {
    std::size_t end = grammar.find('\n', begin);
    if (end == std::string::npos) end = grammar.size();
    std::string_view line(grammar.data() + begin, end - begin);
    out += line.starts_with("space ::=") ? std::string_view("space ::= \"\"") : line;
    out += '\n';
    begin = end + 1;
  }
  return out;
}

bool is_complete_json_object(std::string_view text) {
  auto parsed = common_json::parse_no_throw(std::string(text));
  return parsed.is_object();
}

}  // namespace speech::language
