// The knowledge embedder and reranker on llama.cpp. Each reads the one ".gguf" file of its model
// folder, keeps tokenizer, weights and context resident for the same paths, and drops them on
// `unload` or after any failure other than a cancellation. The worker unloads them after a
// minute without requests. Not thread-safe: one caller (the worker's main thread) at a time;
// cancellation is observed only between the steps of a request, never inside a forward pass.
#pragma once

#include <cstdint>
#include <memory>

#include "language/knowledge_seams.hpp"

namespace speech::language {

struct KnowledgeModelSettings {
  std::int32_t threads = 1;
};

// An embedding model of the "gemma-embedding" architecture with mean pooling: the first 512 of
// its 768 pooled values, scaled to unit length. Texts are prefixed by their role's prompt.
class KnowledgeEmbedder final : public TextEmbedder {
 public:
  explicit KnowledgeEmbedder(KnowledgeModelSettings settings = {});
  ~KnowledgeEmbedder() override;
  KnowledgeEmbedder(const KnowledgeEmbedder&) = delete;
  KnowledgeEmbedder& operator=(const KnowledgeEmbedder&) = delete;

  frames::Result<frames::KnowledgeEmbeddingResult> embed(const frames::KnowledgePaths&,
                                                         const frames::KnowledgeEmbeddingInput&,
                                                         std::stop_token cancel) override;
  void unload() override;
  bool tokenizer_resident() const;
  bool weights_resident() const;
  std::uint64_t weight_loads() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// A reranker of the "qwen3" architecture converted with rank pooling and the two labels
// ("yes", "no"): the runtime's softmax gives the probability of "yes", a relevance in 0..1.
class KnowledgeReranker final : public RelevanceScorer {
 public:
  explicit KnowledgeReranker(KnowledgeModelSettings settings = {});
  ~KnowledgeReranker() override;
  KnowledgeReranker(const KnowledgeReranker&) = delete;
  KnowledgeReranker& operator=(const KnowledgeReranker&) = delete;

  frames::Result<frames::KnowledgeRerankResult> score(const frames::KnowledgePaths&,
                                                      const frames::KnowledgeRerankInput&,
                                                      std::stop_token cancel) override;
  void unload() override;
  bool resident() const;
  std::uint64_t loads() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The scores as returned when they are one finite value in 0..1 per document; invalidScores otherwise.
frames::Result<std::vector<double>> validated_scores(const std::vector<double>& scores, std::size_t documents);

}  // namespace speech::language
