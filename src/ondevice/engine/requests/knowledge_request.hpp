// Knowledge embedding on the engine worker: texts turned into 512-value unit vectors, the
// check of the worker's result, and the outcome the knowledge index and search consume.
// Clinical text and the vectors computed from it are overwritten with zeros when released.
// Requests block the calling thread under the worker client's request lock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <variant>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/knowledge/knowledge_records.hpp"
#include "ondevice/models/model_paths.hpp"
#include "ondevice/worker_codec/knowledge_payloads.hpp"
#include "ondevice/engine/sidecar.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

inline constexpr const char* kSearchProcessingFailed = "Search processing could not finish. Try again.";

struct KnowledgeOutput {
  std::vector<domain::knowledge::EmbeddingVector> vectors;  // checked as the domain checks them
  std::vector<std::uint64_t> token_counts;
  std::string model_fingerprint;
  std::uint64_t load_ms = 0;
  std::uint64_t embedding_ms = 0;
};

// An output, or the failure code of a worker-side refusal.
using KnowledgeOutcome = std::variant<KnowledgeOutput, worker_codec::KnowledgeFailureCode>;
Result<KnowledgeOutput> into_output(KnowledgeOutcome outcome);

// Consumes `result` (its vectors are wiped in every case).
worker_codec::ProtocolResult<KnowledgeOutput> validate_knowledge_output(worker_codec::KnowledgeEmbeddingResult result,
                                                                        const models::KnowledgePaths& paths,
                                                                        std::size_t texts);

Result<KnowledgeOutcome> embed_knowledge(SidecarClient& client, const models::KnowledgePaths& paths,
                                         const worker_codec::KnowledgeEmbeddingInput& input, std::stop_token cancel);

}  // namespace requests
}  // namespace talvorin::ondevice::engine

namespace talvorin::ondevice::engine {
class ModelCoordinator;
}  // namespace talvorin::ondevice::engine

namespace talvorin::ondevice::engine {
inline namespace requests {

// The lease was taken away by more urgent work; the caller may try again later.
struct KnowledgePreempted {};
using CoordinatedKnowledge = std::variant<KnowledgeOutcome, KnowledgePreempted>;

// Readiness, admission (class 8 for a query, 9 for documents) and the embedding under the
// lease; a cancelled or preempted embedding still finishes its stop exchange with the worker.
// `queued` hears the request's place while other work holds the engine, `admitted` when it is
// granted; either may be empty.
Result<CoordinatedKnowledge> coordinated_embed_knowledge(const std::shared_ptr<ModelCoordinator>& coordinator,
                                                         const worker_codec::KnowledgeEmbeddingInput& input,
                                                         std::stop_token cancel,
                                                         const std::function<void(std::size_t)>& queued,
                                                         const std::function<void()>& admitted);

}  // namespace requests
}  // namespace talvorin::ondevice::engine
