// The on-device models the knowledge index and search use, behind one interface: the
// embedding model's fingerprint and readiness, its token count for a text, embedding texts into
// unit vectors and reranking documents against a query. The application's implementation goes
// through the model coordinator and the engine worker; tests put a deterministic one in its
// place. Implementations are called from any thread and may block.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "domain/knowledge/knowledge_records.hpp"
#include "core/ipc/workspace_error.hpp"
#include "ondevice/engine/model_coordinator.hpp"

namespace talvorin::services::knowledge {

enum class EmbeddingRole { Document, Query };

// The worker refused the texts: too long for the model, or a vector it could not make valid.
enum class EmbeddingRefusal { InputTooLong, InvalidVector, Other };

struct Embeddings {
  std::vector<domain::knowledge::EmbeddingVector> vectors;
  std::vector<std::size_t> token_counts;
};

// The vectors, or why there are none: refused texts or a preempted request.
struct EmbeddingOutcome {
  Embeddings embeddings;
  std::optional<EmbeddingRefusal> refusal;
  bool preempted = false;
};

// What the caller is told while an embedding waits for the engine: its place behind other work,
// then that the engine was granted. Either may be empty.
struct EngineWait {
  std::function<void(std::size_t place)> queued;
  std::function<void()> admitted;
};

class KnowledgeEngine {
 public:
  virtual ~KnowledgeEngine() = default;
  virtual std::string fingerprint() = 0;
  virtual bool ready() = 0;
  // Tokens of the text as the embedding model sees it under the role's prompt.
  virtual Result<std::size_t> count_tokens(EmbeddingRole role, std::string_view text) = 0;
  // False while `count_tokens` gives only an upper bound: the worker's count must then be at
  // most the bound instead of equal to it.
  virtual bool counts_exact() = 0;
  virtual Result<EmbeddingOutcome> embed(EmbeddingRole role, std::vector<std::string> texts, std::stop_token cancel,
                                         const EngineWait& wait) = 0;
  // Drops what counting keeps in memory (the model's vocabulary); the next count reads it again.
  virtual void release_tokenizer() {}
  // One score per document in 0..1, or none when the engine was taken away.
  virtual Result<std::optional<std::vector<double>>> rerank(std::string query, std::vector<std::string> documents,
                                                            std::stop_token cancel) = 0;
};

WorkspaceError tokenizer_failed();

// The engine worker through the model coordinator.
std::shared_ptr<KnowledgeEngine> coordinator_engine(std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator);

}  // namespace talvorin::services::knowledge
