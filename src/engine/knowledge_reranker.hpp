// Knowledge reranking on the engine worker: one score from 0 to 1 per document for a query.
// Blocks the calling thread under the worker client's request lock; the texts travel in a
// payload that is overwritten with zeros when released.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "ipc/workspace_error.hpp"
#include "models/model_paths.hpp"
#include "worker_codec/knowledge_payloads.hpp"
#include "engine/sidecar.hpp"

namespace talvorin::speech {

struct KnowledgeRerankOutput {
  std::vector<double> scores;
  std::string model_fingerprint;
  std::uint64_t load_ms = 0;
  std::uint64_t rerank_ms = 0;
};

Result<KnowledgeRerankOutput> rerank_knowledge(SidecarClient& client, const KnowledgePaths& paths,
                                               const protocol::KnowledgeRerankInput& input, std::stop_token cancel);

}  // namespace talvorin::speech
