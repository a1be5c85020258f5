/*
 * Scores windows of token ids with a BERT classifier run by llama.cpp. load finds the model file
 * or, when preparing, converts it, then open_model checks its shape and creates the context, and
 * preparation ends with a timed warm-up. classify decodes and checks a byte payload; both it and
 * predict end in run, which decodes all windows in one batch and reads one row of scores for each.
 * The model, its context and the operation counter live together in State, since the context keeps
 * a pointer to the counter.
 */
#include "language/emotion_classifier.hpp"

#include <chrono>
#include <cmath>
#include <filesystem>
#include <mutex>

#include "language/emotion_conversion.hpp"
#include "language/llama_runtime.hpp"
#include "llama.h"

namespace speech::language {
namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

// The tokens of a full batch: the greatest number of windows with every position attended. It
// sizes both the context's batches and the token batch in run, so the two must stay equal.
constexpr std::int32_t kMaxTokens =
    static_cast<std::int32_t>(kEmotionPositions * talvorin::protocol::kMaxEmotionWindows);

std::int64_t ms_between(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// A missing key gives an empty string, which fails the comparison in open_model like any other
// foreign architecture.
std::string architecture_of(const llama_model* model) {
  char buffer[64] = {};
  if (llama_model_meta_val_str(model, "general.architecture", buffer, sizeof buffer) < 0) return {};
  return buffer;
}

frames::Failure damaged(const fs::path& file) {
  return frames::Failure::worker("The prepared emotion model " + file.string() +
                                 " cannot be loaded. Remove it and prepare the emotion model again.");
}

// Builds the value byte by byte, so the result does not depend on the machine's byte order: 02 01
// 00 00 gives 258. Widening to unsigned first keeps the shift by 24 clear of the sign bit.
std::int32_t read_le(const std::uint8_t* at) {
  const std::uint32_t bits =
      std::uint32_t{at[0]} | (std::uint32_t{at[1]} << 8) | (std::uint32_t{at[2]} << 16) | (std::uint32_t{at[3]} << 24);
  return static_cast<std::int32_t>(bits);
}

// The ids of an empty text: start, end, then padding; only the first two attended.
EmotionWindow empty_text_window() {
  EmotionWindow w;
  w.ids.fill(1);
  w.ids[0] = 0;
  w.ids[1] = 2;
  w.mask[0] = 1;
  w.mask[1] = 1;
  return w;
}

// Counts the graph's operations while `counting`; never asks for a node's data.
bool count_operation(ggml_tensor*, bool ask, void* data) {
  // The pointer is State's operations pair, so the type here must match that field exactly.
  // llama.cpp asks about each node before computing it; answering false declines the data and does
  // not stop the computation.
  auto* counter = static_cast<std::pair<bool, std::int64_t>*>(data);
  if (ask && counter->first) ++counter->second;
  return false;
}

}  // namespace

std::string_view emotion_error_sentence(EmotionError error) {
  switch (error) {
    case EmotionError::NotPrepared:
      return "The emotion model has not been prepared.";
    case EmotionError::InputSchema:
      return "The emotion model has an incompatible input shape or type.";
    case EmotionError::OutputSchema:
      return "The emotion model has an incompatible output shape.";
    case EmotionError::BatchBounds:
      return "The emotion batch exceeds the protocol limits.";
    case EmotionError::TokenValues:
      return "The emotion batch contains invalid token or attention values.";
    case EmotionError::NonFiniteScores:
      return "The emotion model returned non-finite scores.";
  }
  return "The emotion model failed.";
}

frames::Failure emotion_failure(EmotionError error) {
  return frames::Failure::worker(std::string(emotion_error_sentence(error)));
}

// Lives on the heap behind a unique_ptr, so its address stays the same while ownership moves from
// open_model to the classifier.
struct EmotionClassifier::State {
  LlamaModelPtr model;
  LlamaContextPtr context;
  int threads = 1;
  std::pair<bool, std::int64_t> operations{false, 0};  // counting, counted

  // The context refers to the model and must be freed before it.
  ~State() {
    context.reset();
    model.reset();
  }
};

EmotionClassifier::EmotionClassifier(frames::EmotionPaths paths, std::unique_ptr<State> state)
    : paths_(std::move(paths)), state_(std::move(state)) {}
// Defined here because destroying the unique_ptr needs the complete State type.
EmotionClassifier::~EmotionClassifier() = default;

namespace {

// The model and its context, once the file passed the schema checks.
frames::Result<std::unique_ptr<EmotionClassifier::State>> open_model(const fs::path& file, int threads) {
  start_llama_runtime();
  auto state = std::make_unique<EmotionClassifier::State>();
  state->model.reset(llama_model_load_from_file(file.c_str(), llama_model_default_params()));
  if (!state->model) return damaged(file);
  const auto* model = state->model.get();
  // The vocabulary must match exactly, since classify checks ids against the same constant, while
  // the trained context may be longer than a window but not shorter.
  const bool inputs =
      architecture_of(model) == "bert" &&
      llama_vocab_n_tokens(llama_model_get_vocab(model)) == static_cast<std::int32_t>(kEmotionVocabulary) &&
      llama_model_n_ctx_train(model) >= static_cast<std::int32_t>(kEmotionPositions);
  if (!inputs) return emotion_failure(EmotionError::InputSchema);
  // run reads kEmotionLabels floats from each pooled row, so this check is also what keeps that
  // read within the row.
  if (llama_model_n_cls_out(model) != kEmotionLabels) return emotion_failure(EmotionError::OutputSchema);

  auto params = llama_context_default_params();
  // Every window of a batch in one micro-batch: non-causal attention needs each sequence whole.
  params.n_ctx = 0;  // the trained context: the model keeps no memory between passes
  params.n_batch = kMaxTokens;
  params.n_ubatch = kMaxTokens;
  // run uses the window's index as its sequence id, so there must be room for as many sequences as
  // windows.
  params.n_seq_max = static_cast<std::uint32_t>(talvorin::protocol::kMaxEmotionWindows);
  params.kv_unified = true;
  params.flash_attn_type = LLAMA_FLASH_ATTN_TYPE_DISABLED;
  // The scores are read through the embeddings interface, which needs this output switched on.
  params.embeddings = true;
  params.pooling_type = LLAMA_POOLING_TYPE_UNSPECIFIED;  // the file's own, checked below
  params.n_threads = threads;
  params.n_threads_batch = threads;
  params.cb_eval = count_operation;
  // The context holds this address for its whole life, which is why the counter belongs to State
  // and not to this function.
  params.cb_eval_user_data = &state->operations;
  state->context.reset(llama_init_from_model(state->model.get(), params));
  if (!state->context) return damaged(file);
  state->threads = threads;
  // Rank pooling is what makes the pooled output the classifier head's scores.
  if (llama_pooling_type(state->context.get()) != LLAMA_POOLING_TYPE_RANK)
    return emotion_failure(EmotionError::OutputSchema);
  return state;
}

}  // namespace

frames::Result<std::pair<std::shared_ptr<EmotionClassifier>, frames::EmotionPreparation>> EmotionClassifier::load(
    const frames::EmotionPaths& paths, bool prepare, int threads) {
  const fs::path folder(paths.model_dir);
  const fs::path file = folder / kEmotionModelFile;
  frames::EmotionPreparation preparation;
  // The error is taken so that the call does not throw. A path that cannot be examined has a type
  // other than not_found and so counts as cached, as does a dangling link, because symlink_status
  // does not follow links.
  std::error_code ec;
  // Anything at the path, even what cannot be examined, is the cache: it is never rebuilt.
  const bool cached = fs::symlink_status(file, ec).type() != fs::file_type::not_found;
  if (!cached) {
    // Without prepare a missing file is an error; conversion happens only on request.
    if (!prepare) return emotion_failure(EmotionError::NotPrepared);
    const auto start = SteadyClock::now();
    TRY(convert_emotion_model(folder, file));
    preparation.compile_ms = ms_between(start, SteadyClock::now());
  }
  const auto load_start = SteadyClock::now();
  auto state = TRY(open_model(file, threads));
  // Covers the schema checks and the creation of the context as well as reading the file.
  preparation.load_ms = ms_between(load_start, SteadyClock::now());
  std::shared_ptr<EmotionClassifier> classifier(new EmotionClassifier(paths, std::move(state)));
  // A plain load skips the warm-up and drops the load time measured above, returning an empty
  // preparation.
  if (!prepare) return std::pair{std::move(classifier), frames::EmotionPreparation{}};
  TRY(classifier->warm_up(preparation));
  preparation.compute_units = std::string(frames::as_str(paths.compute_units));
  return std::pair{std::move(classifier), std::move(preparation)};
}

// One window of an empty text, timed, with the graph's operations counted for the device plan.
frames::Status EmotionClassifier::warm_up(frames::EmotionPreparation& preparation) {
  // The reference reaches the same pair that the context's callback updates, so counting starts
  // with this assignment, from zero.
  auto& operations = state_->operations;
  operations = {true, 0};
  const auto start = SteadyClock::now();
  auto warmed = predict(empty_text_window());
  preparation.warmup_ms = ms_between(start, SteadyClock::now());
  // Counting stops before the result is examined, so a failed warm-up does not leave it running
  // for later batches.
  operations.first = false;
  if (!warmed) return std::move(warmed).error();
  preparation.device_plan = operations.second > 0 ? "CPU: " + std::to_string(operations.second)
                                                  : "No operation-level device plan was reported.";
  return frames::ok();
}

frames::Result<std::vector<EmotionScores>> EmotionClassifier::classify(std::span<const std::uint8_t> payload,
                                                                       std::int64_t windows) {
  // The count is bounded before it is multiplied, so the product cannot overflow and a negative
  // count is never cast. The exact size match then covers the unchecked reads below.
  if (windows < 1 || windows > static_cast<std::int64_t>(talvorin::protocol::kMaxEmotionWindows) ||
      payload.size() != static_cast<std::size_t>(windows) * talvorin::protocol::kEmotionWindowBytes)
    return emotion_failure(EmotionError::BatchBounds);
  std::vector<EmotionWindow> read(static_cast<std::size_t>(windows));
  const std::uint8_t* at = payload.data();
  for (auto& window : read) {
    // Each window holds all its ids and then all its mask values, four bytes apiece.
    for (auto& id : window.ids) {
      id = read_le(at);
      at += 4;
      // As an unsigned number, -1 becomes 4294967295, so this one comparison rejects negative ids
      // as well as those past the vocabulary.
      if (static_cast<std::uint32_t>(id) >= kEmotionVocabulary) return emotion_failure(EmotionError::TokenValues);
    }
    for (auto& mask : window.mask) {
      mask = read_le(at);
      at += 4;
      if (mask != 0 && mask != 1) return emotion_failure(EmotionError::TokenValues);
    }
  }
  return run(read);
}

// A successful run gives one row for each window, so front() has a row to return.
frames::Result<EmotionScores> EmotionClassifier::predict(const EmotionWindow& window) {
  auto scores = TRY(run({window}));
  return scores.front();
}

// Only attended tokens are fed, numbered from 0 in their order: the position RoBERTa gives them
// less its offset of 2 whenever the attended tokens are the window's leading non-padding ids (the
// windows the desktop sends). llama.cpp needs each sequence's positions without gaps, so a mask
// with holes closes them. A window with nothing attended is read as its first token alone.
frames::Result<std::vector<EmotionScores>> EmotionClassifier::run(const std::vector<EmotionWindow>& windows) {
  // Room for kMaxTokens token ids, with one sequence per token. No bounds are checked while
  // filling, so callers must not pass more windows than the limit; classify enforces it and
  // predict passes one.
  llama_batch batch = llama_batch_init(kMaxTokens, 0, 1);
  // Frees the batch on every way out, including the early error returns below.
  struct BatchFree {
    llama_batch& b;
    ~BatchFree() { llama_batch_free(b); }
  } free_batch{batch};
  for (std::size_t w = 0; w < windows.size(); ++w) {
    const auto& window = windows[w];
    // Positions restart in each window and advance only when a token is added: a mask of 1, 1, 0,
    // 1 feeds ids 0, 1 and 3 at positions 0, 1 and 2.
    llama_pos position = 0;
    auto add = [&](std::int32_t id) {
      const auto at = batch.n_tokens++;
      batch.token[at] = id;
      batch.pos[at] = position++;
      batch.n_seq_id[at] = 1;
      batch.seq_id[at][0] = static_cast<llama_seq_id>(w);
      batch.logits[at] = 1;
    };
    for (std::size_t i = 0; i < kEmotionPositions; ++i)
      if (window.mask[i] == 1) add(window.ids[i]);
    if (position == 0) add(window.ids[0]);
  }
  auto* context = state_->context.get();
  follow_free_cores(context, state_->threads);
  // Positive statuses, which llama.cpp uses for warnings, count as failures too, since the scores
  // might then be incomplete.
  if (const int status = llama_decode(context, batch); status != 0)
    return frames::Failure::worker("The emotion model could not score the batch (llama.cpp status " +
                                   std::to_string(status) + ").");
  std::vector<EmotionScores> scores;
  for (std::size_t w = 0; w < windows.size(); ++w) {
    // The row belongs to the context and is valid only until its next decode, so the values are
    // copied out.
    const float* pooled = llama_get_embeddings_seq(context, static_cast<llama_seq_id>(w));
    if (pooled == nullptr) return emotion_failure(EmotionError::OutputSchema);
    auto& row = scores.emplace_back();
    for (std::size_t i = 0; i < kEmotionLabels; ++i) {
      // One NaN or infinity in any window rejects the whole batch; no partial scores are returned.
      if (!std::isfinite(pooled[i])) return emotion_failure(EmotionError::NonFiniteScores);
      row[i] = pooled[i];
    }
  }
  return scores;
}

}  // namespace speech::language
