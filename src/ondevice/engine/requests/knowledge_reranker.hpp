// Knowledge reranking on the engine worker: one score from 0 to 1 per document for a query.
// Blocks the calling thread under the worker client's request lock; the texts travel in a
// payload that is overwritten with zeros when released.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "ondevice/models/model_paths.hpp"
#include "ondevice/worker_codec/knowledge_payloads.hpp"
#include "ondevice/engine/sidecar.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

struct KnowledgeRerankOutput {
  std::vector<double> scores;
  std::string model_fingerprint;
  std::uint64_t load_ms = 0;
  std::uint64_t rerank_ms = 0;
};

Result<KnowledgeRerankOutput> rerank_knowledge(SidecarClient& client, const models::KnowledgePaths& paths,
                                               const worker_codec::KnowledgeRerankInput& input, std::stop_token cancel);

}  // namespace requests
}  // namespace talvorin::ondevice::engine
