/*
 * Turns texts into unit vectors and scores query-document pairs with llama.cpp models that stay
 * loaded between requests. Both public calls follow the same path: check the input, select the
 * model folder, run the forward passes, and drop the loaded state if the run fails for a reason
 * other than cancellation. The embedder tokenizes with a vocabulary-only model and loads its
 * weights only once the token counts are known to fit, while the reranker loads its weights during
 * selection. In both states a set `paths` means that selection succeeded, so a later request for
 * equal paths skips it. Contexts point into their models, so they are released first.
 */
#include "language/knowledge_models.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "language/llama_runtime.hpp"
#include "llama.h"
#include "protocol/limits.hpp"

namespace speech::language {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kQueryPrompt = "task: search result | query: ";
constexpr std::string_view kDocumentPrompt = "title: none | text: ";
constexpr std::string_view kRerankInstruction =
    "Given a clinical therapy record search query, retrieve passages that answer the query";
// The prompt a reranker GGUF carries as its "rerank" template when it has none of its own: the
// format of the model family, with the instruction line replaced by ours.
constexpr std::string_view kRerankFormat =
    "<|im_start|>system\nJudge whether the Document meets the requirements based on the Query and the Instruct "
    "provided. Note that the answer can only be \"yes\" or \"no\".<|im_end|>\n<|im_start|>user\n<Instruct>: "
    "{instruction}\n<Query>: {query}\n<Document>: {document}<|im_end|>\n<|im_start|>assistant\n<think>\n\n"
    "</think>\n\n";
// Serves both as the smallest reranker context and as its micro-batch size.
constexpr std::uint32_t kRerankStep = 512;

std::int64_t ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

using ModelPtr = LlamaModelPtr;
using ContextPtr = LlamaContextPtr;

// Gives no path unless exactly one entry qualifies, so an empty folder, two model files or a
// listing error all count as not found, and no choice is made between candidates. The extension is
// compared exactly: "a.GGUF" is not counted.
std::optional<fs::path> only_gguf_file(const std::string& model_dir) {
  std::error_code ec;
  std::vector<fs::path> found;
  for (fs::directory_iterator it(model_dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->path().extension() == ".gguf" && it->is_regular_file(ec)) found.push_back(it->path());
  if (ec || found.size() != 1) return std::nullopt;
  return found.front();
}

// The CPU runtime needs no kernel library, so only the form of both paths is checked: a relative
// path is a desktop defect either way.
bool absolute_paths(const frames::KnowledgePaths& paths) {
  return paths.model_dir.starts_with('/') && paths.kernel_library.starts_with('/');
}

// With `vocab_only` the tokenizer and metadata are read but no tensors, which is enough for
// tokenizing but not for a context. The result is null when llama.cpp cannot load the file, so
// callers test it before use.
ModelPtr load_model(const fs::path& file, bool vocab_only) {
  start_llama_runtime();
  auto params = llama_model_default_params();
  params.vocab_only = vocab_only;
  return ModelPtr(llama_model_load_from_file(file.c_str(), params));
}

// A missing key gives an empty string, which equals neither architecture name the callers compare
// with, so such a model is refused like one of another architecture.
std::string architecture_of(const llama_model* model) {
  char buffer[64] = {};
  if (llama_model_meta_val_str(model, "general.architecture", buffer, sizeof buffer) < 0) return {};
  return buffer;
}

// Token ids of `text`; `special` reads special-token markup (only ever in our own prompt text).
std::optional<std::vector<llama_token>> tokenize(const llama_vocab* vocab, std::string_view text, bool add_special,
                                                 bool special) {
  const auto length = static_cast<std::int32_t>(text.size());
  // Text seldom yields more tokens than it has bytes; the 8 spare places leave room for special
  // tokens the vocabulary adds. The first call therefore usually suffices.
  std::vector<llama_token> tokens(text.size() + 8);
  std::int32_t n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                                  add_special, special);
  if (n < 0) {
    // A negative count is the size needed, negated: -20 means resize to 20 and call again. The
    // minimum value instead reports that the count overflows 32 bits; it has to be caught first
    // because its negation does not fit either.
    if (n == std::numeric_limits<std::int32_t>::min()) return std::nullopt;
    tokens.resize(static_cast<std::size_t>(-n));
    n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()), add_special,
                       special);
    if (n < 0) return std::nullopt;
  }
  // Cuts the unused tail, since the buffer was sized by bytes and its spare entries would
  // otherwise be read as tokens.
  tokens.resize(static_cast<std::size_t>(n));
  return tokens;
}

// A batch of whole sequences, every token's output kept (pooling reads them all).
class SequenceBatch {
 public:
  explicit SequenceBatch(std::int32_t capacity, std::int32_t sequences)
      : batch_(llama_batch_init(capacity, 0, sequences)) {}
  ~SequenceBatch() { llama_batch_free(batch_); }
  // The batch holds raw arrays that the destructor frees, so a copy would free them twice.
  SequenceBatch(const SequenceBatch&) = delete;
  SequenceBatch& operator=(const SequenceBatch&) = delete;

  // Appends one sequence without a bounds check: the caller must size the batch for the sum of all
  // sequences it adds. Positions restart at 0 for each sequence, so prompts of 3 and 2 tokens get
  // positions 0, 1, 2, 0, 1 and stay apart only by their sequence ids.
  void add(const std::vector<llama_token>& tokens, llama_seq_id seq) {
    for (std::size_t i = 0; i < tokens.size(); ++i) {
      const auto at = batch_.n_tokens++;
      batch_.token[at] = tokens[i];
      batch_.pos[at] = static_cast<llama_pos>(i);
      batch_.n_seq_id[at] = 1;
      batch_.seq_id[at][0] = seq;
      batch_.logits[at] = 1;
    }
  }
  llama_batch& get() { return batch_; }

 private:
  llama_batch batch_;
};

}  // namespace

// ---- embedder ----

struct KnowledgeEmbedder::State {
  KnowledgeModelSettings settings;
  std::optional<frames::KnowledgePaths> paths;  // the selection
  // Set by a successful `select` and read by `load_weights`; `clear` leaves it, but without
  // `paths` the next `select` has to succeed before it is used again.
  fs::path file;
  // A separate vocabulary-only model, so prompts can be tokenized and measured while no weights
  // are in memory.
  ModelPtr vocabulary;
  ModelPtr model;
  ContextPtr context;
  // Counts attempts, failed ones included, and is not reset by `clear`.
  std::uint64_t weight_loads = 0;

  // The context goes before the model it was made from. Resetting `paths` is what forces the next
  // `select` to read the folder again.
  void clear() {
    context.reset();
    model.reset();
    vocabulary.reset();
    paths.reset();
  }
  frames::Status select(const frames::KnowledgePaths&);
  frames::Status load_weights();
  frames::Result<std::vector<std::vector<float>>> forward(const std::vector<std::vector<llama_token>>& prompts);
};

frames::Status KnowledgeEmbedder::State::select(const frames::KnowledgePaths& wanted) {
  if (paths && *paths == wanted) return frames::ok();
  // The old model goes before the new paths are checked, so a failed switch leaves nothing loaded
  // rather than the previous selection.
  clear();
  if (!absolute_paths(wanted)) return frames::Failure::of(frames::KnowledgeFailure::KernelLibraryUnavailable);
  auto found = only_gguf_file(wanted.model_dir);
  if (!found) return frames::Failure::of(frames::KnowledgeFailure::TokenizerUnavailable);
  vocabulary = load_model(*found, true);
  if (!vocabulary) return frames::Failure::of(frames::KnowledgeFailure::TokenizerUnavailable);
  file = *found;
  // Set last, once the vocabulary is loaded; an earlier return leaves it empty and the next
  // request tries again.
  paths = wanted;
  return frames::ok();
}

frames::Status KnowledgeEmbedder::State::load_weights() {
  // The context is the last thing made here, so its presence means that the weights loaded and
  // passed the architecture check.
  if (context) return frames::ok();
  const auto failed = frames::Failure::of(frames::KnowledgeFailure::ModelLoadFailed);
  ++weight_loads;
  model = load_model(file, false);
  if (!model || architecture_of(model.get()) != "gemma-embedding") return failed;
  auto params = llama_context_default_params();
  // Every prompt of a forward pass sits whole in one micro-batch: non-causal attention needs it.
  params.n_ctx = frames::kMaxEmbeddingPromptTokens;
  params.n_batch = frames::kMaxEmbeddingPromptTokens;
  params.n_ubatch = frames::kMaxEmbeddingPromptTokens;
  // `forward` gives each prompt of a pass its own sequence id counted from 0, and those ids must
  // stay below this number.
  params.n_seq_max = talvorin::protocol::kMaxKnowledgeTexts;
  // Without a unified cache llama.cpp divides the context length among the sequences; with it, a
  // single long prompt may use the whole length.
  params.kv_unified = true;
  params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
  params.embeddings = true;
  params.pooling_type = LLAMA_POOLING_TYPE_MEAN;
  params.n_threads = settings.threads;
  params.n_threads_batch = settings.threads;
  context = ContextPtr(llama_init_from_model(model.get(), params));
  if (!context) return failed;
  return frames::ok();
}

// Prompts go through in as few passes as fit the micro-batch, each on its own sequence; each
// prompt's vector depends only on its own tokens, so the grouping does not change the result.
frames::Result<std::vector<std::vector<float>>> KnowledgeEmbedder::State::forward(
    const std::vector<std::vector<llama_token>>& prompts) {
  const auto failed = frames::Failure::of(frames::KnowledgeFailure::EmbeddingFailed);
  // The pooled vector comes back as a bare pointer with no length, so the width is checked before
  // `kEmbeddingDimensions` values are read from it.
  if (llama_model_n_embd_out(model.get()) != static_cast<std::int32_t>(frames::kEmbedderWidth)) return failed;
  std::vector<std::vector<float>> vectors;
  std::size_t next = 0;
  while (next < prompts.size()) {
    std::size_t end = next;
    std::int64_t tokens = 0;
    // Takes prompts in order while their sum fits. Were the limit 10, prompts of 4, 5 and 3 tokens
    // would run as 4 + 5 and then 3. `embed` has already refused any prompt above the limit, so
    // each group holds at least one and the outer loop advances.
    while (end < prompts.size() &&
           tokens + static_cast<std::int64_t>(prompts[end].size()) <= frames::kMaxEmbeddingPromptTokens)
      tokens += static_cast<std::int64_t>(prompts[end++].size());
    SequenceBatch batch(static_cast<std::int32_t>(tokens), static_cast<std::int32_t>(end - next));
    for (std::size_t i = next; i < end; ++i) batch.add(prompts[i], static_cast<llama_seq_id>(i - next));
    follow_free_cores(context.get(), settings.threads);
    if (llama_decode(context.get(), batch.get()) != 0) return failed;
    for (std::size_t i = next; i < end; ++i) {
      // Sequence ids are local to the pass: if the first pass took two prompts, the third (i = 2,
      // next = 2) is read from sequence 0. The pointer refers to the context's own output buffer,
      // which the next decode overwrites, so the values are taken before moving on.
      const float* pooled = llama_get_embeddings_seq(context.get(), static_cast<llama_seq_id>(i - next));
      if (pooled == nullptr) return failed;
      auto vector = frames::normalized_embedding(pooled, frames::kEmbeddingDimensions);
      if (!vector) return std::move(vector).error();
      vectors.push_back(std::move(*vector));
    }
    next = end;
  }
  return vectors;
}

KnowledgeEmbedder::KnowledgeEmbedder(KnowledgeModelSettings settings) : state_(std::make_unique<State>()) {
  state_->settings = settings;
}
KnowledgeEmbedder::~KnowledgeEmbedder() = default;

void KnowledgeEmbedder::unload() { state_->clear(); }
bool KnowledgeEmbedder::tokenizer_resident() const { return state_->vocabulary != nullptr; }
// Tests the context, not the model, so it is true only when a forward pass can run.
bool KnowledgeEmbedder::weights_resident() const { return state_->context != nullptr; }
std::uint64_t KnowledgeEmbedder::weight_loads() const { return state_->weight_loads; }

frames::Result<frames::KnowledgeEmbeddingResult> KnowledgeEmbedder::embed(const frames::KnowledgePaths& paths,
                                                                          const frames::KnowledgeEmbeddingInput& input,
                                                                          std::stop_token cancel) {
  // A request refused here returns before the cleanup below, so it leaves a loaded model in place.
  if (auto checked = frames::check_embedding_input(paths, input); !checked) return std::move(checked).error();
  const auto start = SteadyClock::now();
  // The steps run in a lambda so that every early return inside it passes through the single
  // cleanup decision after it.
  auto run = [&]() -> frames::Result<frames::KnowledgeEmbeddingResult> {
    if (auto selected = state_->select(paths); !selected) return std::move(selected).error();
    const auto* vocab = llama_model_get_vocab(state_->vocabulary.get());
    const std::string_view prompt = input.role == frames::EmbeddingRole::Query ? kQueryPrompt : kDocumentPrompt;
    std::vector<std::vector<llama_token>> prompts;
    frames::KnowledgeEmbeddingResult result;
    for (const auto& text : input.texts) {
      // The text is never read as special-token markup.
      auto tokens = tokenize(vocab, std::string(prompt) + text, true, false);
      if (!tokens) return frames::Failure::of(frames::KnowledgeFailure::EmbeddingFailed);
      const auto count = static_cast<std::int64_t>(tokens->size());
      // The count includes the role's prompt and any special tokens the vocabulary adds, not the
      // caller's text alone. Checking all texts here refuses an over-long one before the weights
      // are loaded.
      if (count < 1 || count > frames::kMaxEmbeddingPromptTokens)
        return frames::Failure::of(frames::KnowledgeFailure::InputTooLong);
      result.token_counts.push_back(count);
      prompts.push_back(std::move(*tokens));
    }
    if (cancel.stop_requested()) return frames::Failure::cancellation();
    if (auto loaded = state_->load_weights(); !loaded) return std::move(loaded).error();
    // Covers everything since `start`: selection, tokenizing and loading. On a request with the
    // weights resident it is mostly tokenizing.
    result.load_ms = ms_between(start, SteadyClock::now());
    // The last point at which a stop is noticed; one that arrives during the forward passes does
    // not prevent the result from being returned.
    if (cancel.stop_requested()) return frames::Failure::cancellation();
    auto vectors = state_->forward(prompts);
    if (!vectors) return std::move(vectors).error();
    result.vectors = std::move(*vectors);
    // Taken as the total less `load_ms`, so the two add up to the whole: a total of 200 ms with
    // 120 ms of loading gives 80.
    result.embedding_ms = ms_between(start, SteadyClock::now()) - result.load_ms;
    result.model_fingerprint = paths.model_fingerprint;
    return result;
  };
  auto result = run();
  // A cancelled request says nothing against the model, so its state stays for the next one; after
  // other failures the next request starts from a fresh load.
  if (!result && !frames::is_knowledge_cancellation(result.error())) unload();
  return result;
}

// ---- reranker ----

struct KnowledgeReranker::State {
  KnowledgeModelSettings settings;
  std::optional<frames::KnowledgePaths> paths;
  ModelPtr model;
  ContextPtr context;
  // The prompt around query and document: text, then the two slots in order.
  std::string prefix, between, suffix;
  std::uint64_t loads = 0;

  // `capacity` is zeroed together with the context, because `score_one` compares against it to
  // decide whether a context must be made.
  void clear() {
    context.reset();
    capacity = 0;
    model.reset();
    paths.reset();
  }
  std::uint32_t capacity = 0;  // tokens the context holds

  frames::Status select(const frames::KnowledgePaths&);
  frames::Status make_context(std::uint32_t tokens);
  frames::Status split_prompt();
  frames::Result<double> score_one(const std::string& query, const std::string& document);
};

// Cuts the prompt once per model load into the text before, between and after the two slots, so
// that each pair only needs its pieces joined.
frames::Status KnowledgeReranker::State::split_prompt() {
  std::string format(kRerankFormat);
  if (const char* own = llama_model_chat_template(model.get(), "rerank")) {
    format = own;
    // The model's own instruction line gives way to ours.
    const auto at = format.find("<Instruct>: ");
    // Only the rest of the line after the marker is replaced: "<Instruct>: Find answers\n" becomes
    // "<Instruct>: {instruction}\n". A template without the marker is kept as it is, and one whose
    // marker line never ends is refused.
    if (at != std::string::npos) {
      const auto from = at + std::string_view("<Instruct>: ").size();
      const auto line_end = format.find('\n', from);
      if (line_end == std::string::npos) return frames::Failure::of(frames::KnowledgeRerankFailure::ModelLoadFailed);
      format.replace(from, line_end - from, "{instruction}");
    }
  }
  const auto instruction = format.find("{instruction}");
  // Done before the two slots are located, since the longer instruction shifts whatever follows
  // it. 13 is the length of "{instruction}".
  if (instruction != std::string::npos) format.replace(instruction, 13, kRerankInstruction);
  const auto query = format.find("{query}");
  const auto document = format.find("{document}");
  // Both slots are required, query first, because the pieces are always joined in that order.
  if (query == std::string::npos || document == std::string::npos || document < query)
    return frames::Failure::of(frames::KnowledgeRerankFailure::ModelLoadFailed);
  prefix = format.substr(0, query);
  // 7 and 10 are the lengths of "{query}" and "{document}". For "Q: {query} D: {document}!" the
  // slots start at 3 and 14, which gives "Q: ", then 14 - 3 - 7 = 4 characters " D: ", then "!".
  between = format.substr(query + 7, document - query - 7);
  suffix = format.substr(document + 10);
  return frames::ok();
}

// The key-value memory grows with the context, so the context holds what the longest pair so far
// needed (in steps of a power of two up to the limit) rather than the limit from the start.
frames::Status KnowledgeReranker::State::make_context(std::uint32_t tokens) {
  // Doubles until the pair fits: 1300 tokens go 512, 1024, 2048, and the result is then capped at
  // the limit. `score_one` refuses pairs above the limit beforehand, so the cap cannot leave the
  // context too small for the pair.
  std::uint32_t size = kRerankStep;
  while (size < tokens) size *= 2;
  size = std::min<std::uint32_t>(size, frames::kMaxRerankPairTokens);
  // The old context is freed before the new one is made, so their key-value memories are never
  // held at the same time. If creation fails, no context remains and `capacity` stays 0.
  context.reset();
  capacity = 0;
  auto params = llama_context_default_params();
  params.n_ctx = size;
  params.n_batch = size;
  // This model reads causally, so unlike the embedder's prompts a pair may be split over
  // micro-batches: 1300 tokens run as 512, 512 and 276. `n_batch` still has to cover the whole
  // pair, which goes to a single decode call.
  params.n_ubatch = kRerankStep;
  params.n_seq_max = 1;
  params.embeddings = true;
  params.pooling_type = LLAMA_POOLING_TYPE_UNSPECIFIED;  // the model's own
  params.n_threads = settings.threads;
  params.n_threads_batch = settings.threads;
  context = ContextPtr(llama_init_from_model(model.get(), params));
  if (!context) return frames::Failure::of(frames::KnowledgeRerankFailure::ModelLoadFailed);
  capacity = size;
  return frames::ok();
}

frames::Status KnowledgeReranker::State::select(const frames::KnowledgePaths& wanted) {
  if (paths && *paths == wanted) return frames::ok();
  clear();
  const auto failed = frames::Failure::of(frames::KnowledgeRerankFailure::ModelLoadFailed);
  if (!absolute_paths(wanted)) return frames::Failure::of(frames::KnowledgeRerankFailure::KernelLibraryUnavailable);
  auto found = only_gguf_file(wanted.model_dir);
  if (!found) return failed;
  // Counts attempts, including models refused by the checks below.
  ++loads;
  model = load_model(*found, false);
  if (!model) return failed;
  // The context is needed before the checks: its pooling type was left to the model, and only the
  // finished context tells which one applies.
  if (auto made = make_context(kRerankStep); !made) {
    clear();
    return made;
  }
  // Normalised relevance: rank pooling over the two labels of a model family whose runtime
  // turns them into probabilities.
  const bool relevance = context && architecture_of(model.get()) == "qwen3" &&
                         llama_pooling_type(context.get()) == LLAMA_POOLING_TYPE_RANK &&
                         llama_model_n_cls_out(model.get()) == 2;
  if (!relevance) {
    clear();
    return failed;
  }
  if (auto split = split_prompt(); !split) {
    clear();
    return split;
  }
  // Set only after every check and the prompt split have passed, so equal paths later mean a model
  // that is ready to score.
  paths = wanted;
  return frames::ok();
}

frames::Result<double> KnowledgeReranker::State::score_one(const std::string& query, const std::string& document) {
  const auto failed = frames::Failure::of(frames::KnowledgeRerankFailure::ScoringFailed);
  const auto* vocab = llama_model_get_vocab(model.get());
  std::vector<llama_token> tokens;
  // Only our own prompt text is read as special-token markup; query and document never are.
  for (auto [text, special] : {std::pair<std::string_view, bool>{prefix, true},
                               {query, false},
                               {between, true},
                               {document, false},
                               {suffix, true}}) {
    // Each piece is tokenized apart, so no token spans the seam between our markup and the
    // caller's text. No special tokens are added, as they would otherwise be repeated inside the
    // prompt.
    auto piece = tokenize(vocab, text, false, special);
    if (!piece) return failed;
    tokens.insert(tokens.end(), piece->begin(), piece->end());
  }
  // An over-long pair is refused, never cut.
  if (tokens.empty() || static_cast<std::int64_t>(tokens.size()) > frames::kMaxRerankPairTokens) return failed;
  // The context only grows: a shorter pair reuses the larger one, and the size returns to the
  // first step when the model is selected again after `clear`.
  if (tokens.size() > capacity) {
    if (auto made = make_context(static_cast<std::uint32_t>(tokens.size())); !made) return failed;
  }
  // Each pair starts again at position 0 of sequence 0, so the previous pair's cells must go
  // first; otherwise they would conflict with the new positions or influence the score.
  llama_memory_clear(llama_get_memory(context.get()), true);
  SequenceBatch batch(static_cast<std::int32_t>(tokens.size()), 1);
  batch.add(tokens, 0);
  follow_free_cores(context.get(), settings.threads);
  if (llama_decode(context.get(), batch.get()) != 0) return failed;
  const float* labels = llama_get_embeddings_seq(context.get(), 0);
  if (labels == nullptr) return failed;
  // `select` has checked that there are two labels; the first one is the relevance.
  return static_cast<double>(labels[0]);
}

KnowledgeReranker::KnowledgeReranker(KnowledgeModelSettings settings) : state_(std::make_unique<State>()) {
  state_->settings = settings;
}
KnowledgeReranker::~KnowledgeReranker() = default;

void KnowledgeReranker::unload() { state_->clear(); }
bool KnowledgeReranker::resident() const { return state_->context != nullptr; }
std::uint64_t KnowledgeReranker::loads() const { return state_->loads; }

// Accepts only one score per document, so zero documents are invalid too. Finiteness is tested
// first because NaN compares false with both bounds and would pass them.
frames::Result<std::vector<double>> validated_scores(const std::vector<double>& scores, std::size_t documents) {
  const auto invalid = frames::Failure::of(frames::KnowledgeRerankFailure::InvalidScores);
  if (documents < 1 || documents > talvorin::protocol::kMaxRerankPairs || scores.size() != documents) return invalid;
  for (double s : scores)
    if (!std::isfinite(s) || s < 0.0 || s > 1.0) return invalid;
  return scores;
}

frames::Result<frames::KnowledgeRerankResult> KnowledgeReranker::score(const frames::KnowledgePaths& paths,
                                                                       const frames::KnowledgeRerankInput& input,
                                                                       std::stop_token cancel) {
  if (auto checked = frames::check_rerank_input(paths, input); !checked) return std::move(checked).error();
  const auto start = SteadyClock::now();
  auto run = [&]() -> frames::Result<frames::KnowledgeRerankResult> {
    if (auto selected = state_->select(paths); !selected) return std::move(selected).error();
    frames::KnowledgeRerankResult result;
    // Covers selection and any model load. A context that has to grow for a long pair is made
    // later and counts towards `rerank_ms`.
    result.load_ms = ms_between(start, SteadyClock::now());
    if (cancel.stop_requested()) return frames::Failure::cancellation();
    std::vector<double> scores;
    // One forward pass per document, with scores in document order. One failed pair fails the
    // whole request, so no partial list is returned, and a stop that arrives during the loop is
    // noticed after the last document.
    for (const auto& document : input.documents) {
      auto one = state_->score_one(input.query, document);
      if (!one) return std::move(one).error();
      scores.push_back(*one);
    }
    if (cancel.stop_requested()) return frames::Failure::cancellation();
    auto valid = validated_scores(scores, input.documents.size());
    if (!valid) return std::move(valid).error();
    result.scores = std::move(*valid);
    result.rerank_ms = ms_between(start, SteadyClock::now()) - result.load_ms;
    result.model_fingerprint = paths.model_fingerprint;
    return result;
  };
  auto result = run();
  // Invalid scores count as a failure here too and drop the model; a cancellation keeps it,
  // including a context that has grown.
  if (!result && !frames::is_knowledge_cancellation(result.error())) unload();
  return result;
}

}  // namespace speech::language
