// The engine worker's embedder, kept in a file of its own: its headers and the desktop's must
// not meet in one translation unit.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "language/knowledge_models.hpp"

namespace talvorin::services::knowledge::testing {

std::vector<std::int64_t> worker_token_counts(const std::string& model_dir, bool query,
                                              const std::vector<std::string>& texts) {
  ::speech::language::KnowledgeEmbedder embedder;
  auto result = embedder.embed(
      {model_dir, "/unused", std::string(64, 'd')},
      {query ? ::speech::frames::EmbeddingRole::Query : ::speech::frames::EmbeddingRole::Document, texts}, {});
  if (!result) throw std::runtime_error(result.error().description());
  return {result->token_counts.begin(), result->token_counts.end()};
}

}  // namespace talvorin::services::knowledge::testing
