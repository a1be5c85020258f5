/*
 * Runs embedding and reranking through the model coordinator and turns its layered results into
 * the few outcomes the knowledge code distinguishes. Counting takes another path: it reads the
 * model's vocabulary in this process, or falls back to an upper bound when there is none. The
 * vocabulary is the one state that changes here, and `tokenizer_mutex_` guards it.
 */
#include "services/knowledge/knowledge_engine.hpp"

#include <mutex>

#include "core/base/try.hpp"
#include "ondevice/engine/requests/knowledge_reranker.hpp"
#include "ondevice/engine/requests/knowledge_request.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "services/knowledge/embedding_tokenizer.hpp"
#include "ondevice/models/model_manifest.hpp"
#include "ondevice/models/model_paths.hpp"

namespace talvorin::services::knowledge {
namespace {

namespace dk = domain::knowledge;

class CoordinatorEngine final : public KnowledgeEngine {
 public:
  explicit CoordinatorEngine(std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  std::string fingerprint() override { return ondevice::models::embedding_fingerprint(); }

  bool ready() override { return coordinator_->state().is_ready(ondevice::engine::ModelCapability::SearchAndLearning); }

  // Exact counts from the installed model's vocabulary. Before the model is installed, full-text
  // search still needs chunks: every token of the model covers at least one byte, so the bytes
  // of the prompt and the text plus the two special tokens bound the count from above, and
  // chunks cut by that bound always fit the model once it arrives.
  Result<std::size_t> count_tokens(EmbeddingRole role, std::string_view text) override {
    // The shared pointer keeps the vocabulary alive through the count even if `release_tokenizer`
    // runs meanwhile.
    auto vocabulary = tokenizer();
    // A document text of 100 bytes under the 20-byte document prompt gives 20 + 100 + 2 = 122.
    if (!vocabulary) return embedding_prompt(role).size() + text.size() + 2;
    auto counted = vocabulary->count(role, text);
    if (!counted) return std::unexpected(tokenizer_failed());
    return *counted;
  }
  // Reports whether a vocabulary is held at this moment and does not load one. After
  // `release_tokenizer` it is false until a count finds the model again.
  bool counts_exact() override {
    std::lock_guard lock(tokenizer_mutex_);
    return tokenizer_ != nullptr;
  }
  void release_tokenizer() override {
    std::lock_guard lock(tokenizer_mutex_);
    tokenizer_.reset();
  }

  Result<EmbeddingOutcome> embed(EmbeddingRole role, std::vector<std::string> texts, std::stop_token cancel,
                                 const EngineWait& wait) override {
    ondevice::worker_codec::KnowledgeEmbeddingInput input;
    input.role = role == EmbeddingRole::Query ? protocol::KnowledgeEmbeddingRole::Query
                                              : protocol::KnowledgeEmbeddingRole::Document;
    input.texts = std::move(texts);
    // Results come in layers: TRY passes a failed request on as an error, a preempted one is
    // flagged in the outcome, a refusal by the worker becomes an `EmbeddingRefusal`, and only what
    // remains holds vectors.
    auto coordinated = TRY(ondevice::engine::coordinated_embed_knowledge(coordinator_, input, std::move(cancel),
                                                                         wait.queued, wait.admitted));
    if (std::holds_alternative<ondevice::engine::KnowledgePreempted>(coordinated))
      return EmbeddingOutcome{{}, std::nullopt, true};
    auto& outcome = std::get<ondevice::engine::KnowledgeOutcome>(coordinated);
    if (auto* code = std::get_if<protocol::KnowledgeFailureCode>(&outcome)) {
      if (*code == protocol::KnowledgeFailureCode::InputTooLong)
        return EmbeddingOutcome{{}, EmbeddingRefusal::InputTooLong, false};
      if (*code == protocol::KnowledgeFailureCode::InvalidVector)
        return EmbeddingOutcome{{}, EmbeddingRefusal::InvalidVector, false};
      return EmbeddingOutcome{{}, EmbeddingRefusal::Other, false};
    }
    auto& output = std::get<ondevice::engine::KnowledgeOutput>(outcome);
    EmbeddingOutcome result;
    Embeddings& out = result.embeddings;
    // Checked as they were read from the worker.
    for (auto& vector : output.vectors) out.vectors.push_back(std::move(vector));
    for (auto count : output.token_counts) out.token_counts.push_back(static_cast<std::size_t>(count));
    return result;
  }

  Result<std::optional<std::vector<double>>> rerank(std::string query, std::vector<std::string> documents,
                                                    std::stop_token cancel) override {
    // Tested before the work is queued, so a search without its model fails at once instead of
    // waiting for the engine.
    TRY_VOID(coordinator_->state().require_ready(ondevice::engine::ModelCapability::SearchAndLearning));
    ondevice::worker_codec::KnowledgeRerankInput input;
    input.query = std::move(query);
    input.documents = std::move(documents);
    if (!input.validate())
      return std::unexpected(WorkspaceError::validation("This search is too long. Shorten it and try again."));
    ondevice::engine::EngineWork work{std::nullopt, ondevice::engine::EngineClock::now(), 8,
                                      ondevice::engine::EngineWorkKind::Search};
    // Waits for the engine until the lease is granted or `cancel` ends the wait. The place in the
    // queue is ignored, as reranking has no way to show it.
    auto lease = TRY(coordinator_->acquire_work(work, cancel, [](std::size_t) {}));
    // Joins two reasons to stop, the caller's cancel and the loss of the lease, into the one token
    // the request takes. A stop requested before the callbacks are registered still counts,
    // because registration then runs them at once.
    std::stop_source request;
    struct Stop {
      std::stop_source* target;
      void operator()() noexcept { target->request_stop(); }
    };
    // The lambda's scope ends both callbacks before the lease is released, so neither can fire on
    // a finished request.
    auto outcome = [&] {
      std::stop_callback<Stop> on_cancel(cancel, Stop{&request});
      std::stop_callback<Stop> on_preempt(lease.token(), Stop{&request});
      const auto paths = ondevice::models::reranker_paths(coordinator_->state().models_folder(),
                                                          coordinator_->sidecar().kernel_library());
      return ondevice::engine::rerank_knowledge(coordinator_->sidecar(), paths, input, request.get_token());
    }();
    // Read while the lease is still held, and judged before `outcome`: a request stopped by
    // preemption may come back as an error, yet the caller must see none rather than a failure.
    const bool preempted = lease.is_preempted();
    lease.release();
    if (preempted) return std::nullopt;
    if (!outcome) return std::unexpected(outcome.error());
    return std::optional<std::vector<double>>(std::move(outcome->scores));
  }

 private:
  // The vocabulary of the installed embedding model, read once per model folder; a folder
  // without the model is looked at again on the next count.
  std::shared_ptr<EmbeddingTokenizer> tokenizer() {
    const auto folder = ondevice::models::knowledge_paths(coordinator_->state().models_folder(), {}).model_dir;
    std::lock_guard lock(tokenizer_mutex_);
    // A different models folder makes the held vocabulary stale and opens the new one. A failed
    // open stores null, which is what sends `count_tokens` to its bound.
    if (tokenizer_ && tokenizer_->model_dir() == folder) return tokenizer_;
    tokenizer_ = EmbeddingTokenizer::open(folder);
    return tokenizer_;
  }

  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::mutex tokenizer_mutex_;
  std::shared_ptr<EmbeddingTokenizer> tokenizer_;
};

}  // namespace

// Shared with the knowledge service, which also returns it when the worker's reply to a query does
// not fit the count made here.
WorkspaceError tokenizer_failed() {
  return WorkspaceError::model_unavailable(
      "Search token validation could not finish. Check the on-device model setup.");
}

std::shared_ptr<KnowledgeEngine> coordinator_engine(std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator) {
  return std::make_shared<CoordinatorEngine>(std::move(coordinator));
}

}  // namespace talvorin::services::knowledge
