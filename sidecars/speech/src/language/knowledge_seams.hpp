// The knowledge embedder and reranker as the worker holds them: created once, each loads its
// model on first use and gives it back on `unload`. Used on the worker's main thread only.
#pragma once

#include <stop_token>

#include "frames/knowledge_types.hpp"
#include "frames/result.hpp"

namespace speech::language {

class KnowledgeModel {
 public:
  virtual ~KnowledgeModel() = default;
  virtual void unload() = 0;
};

// Texts into unit vectors; failures carry a KnowledgeFailure code.
class TextEmbedder : public KnowledgeModel {
 public:
  virtual frames::Result<frames::KnowledgeEmbeddingResult> embed(const frames::KnowledgePaths&,
                                                                 const frames::KnowledgeEmbeddingInput&,
                                                                 std::stop_token cancel) = 0;
};

// Documents scored against a query; failures carry a KnowledgeRerankFailure code.
class RelevanceScorer : public KnowledgeModel {
 public:
  virtual frames::Result<frames::KnowledgeRerankResult> score(const frames::KnowledgePaths&,
                                                              const frames::KnowledgeRerankInput&,
                                                              std::stop_token cancel) = 0;
};

}  // namespace speech::language
