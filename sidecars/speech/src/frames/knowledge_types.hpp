// The records of the knowledge requests as the embedder and reranker see them: where the model
// is, what to embed or score and what comes back (the protocol's reply payloads). Free of any
// JSON library, so the model code and the request handling can each use their own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "frames/result.hpp"
#include "protocol/knowledge.hpp"

namespace speech::frames {

// The model folder, the kernel library path the desktop names (unused by the CPU runtime) and
// the desktop's fingerprint of the installed files: together the identity of a loaded model.
struct KnowledgePaths {
  std::string model_dir;
  std::string kernel_library;
  std::string model_fingerprint;
  bool operator==(const KnowledgePaths&) const = default;
};

enum class EmbeddingRole : std::uint8_t { Document, Query };

struct KnowledgeEmbeddingInput {
  EmbeddingRole role = EmbeddingRole::Document;
  std::vector<std::string> texts;
};

// The replies' payloads are the protocol's records, written by their tables.
using talvorin::protocol::KnowledgeEmbeddingResult;

struct KnowledgeRerankInput {
  std::string query;
  std::vector<std::string> documents;
};

using talvorin::protocol::KnowledgeRerankResult;

inline constexpr std::size_t kMaxKnowledgeTextBytes = 65536;
inline constexpr std::size_t kMaxRerankQueryScalars = 1024;
inline constexpr std::size_t kEmbeddingDimensions = 512;
inline constexpr std::size_t kEmbedderWidth = 768;
inline constexpr std::int64_t kMaxEmbeddingPromptTokens = 2048;
inline constexpr std::int64_t kMaxRerankPairTokens = 8192;

// Input checks; both fail with their enumeration's invalidRequest and touch no model.
Status check_embedding_input(const KnowledgePaths&, const KnowledgeEmbeddingInput&);
Status check_rerank_input(const KnowledgePaths&, const KnowledgeRerankInput&);

// 64 lowercase hexadecimal characters.
bool is_model_fingerprint(const std::string&);

// The first 512 values scaled to unit length in double precision; invalidVector when the vector
// is too short, holds a non-finite value, or its norm is zero or not finite.
Result<std::vector<float>> normalized_embedding(const float* values, std::size_t count);

}  // namespace speech::frames
