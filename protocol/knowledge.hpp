// The knowledge search's records as they travel: embedding texts and reranking pairs, the texts
// themselves in the JSON payload, and the replies announcing their payloads.
// Plain values, standard library only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/fields.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::protocol {

// The JSON payloads of the knowledge replies: what the worker computed, for the texts in the
// request's order. Closed records: the desktop refuses any other key.
struct KnowledgeEmbeddingResult {
  std::string model_fingerprint;
  // Unit length makes the dot product of two rows their cosine similarity. The outer index is the
  // text's position, so three texts give three rows and 1,536 floats in all.
  std::vector<std::vector<float>> vectors;  // 512 unit-length values per text
  // Nothing in this record ties the length to that of `vectors`, so code that pairs the two by
  // index depends on the sender filling both.
  std::vector<std::uint64_t> token_counts;
  std::uint64_t load_ms = 0;
  std::uint64_t embedding_ms = 0;
  // Each entry is in the plain form, so a missing or null key is a defect, while an empty list
  // still travels as an array. Members can be renamed freely; changing a key string changes the
  // wire format.
  static constexpr auto fields() {
    return std::tuple{field("modelFingerprint", &KnowledgeEmbeddingResult::model_fingerprint),
                      field("vectors", &KnowledgeEmbeddingResult::vectors),
                      field("tokenCounts", &KnowledgeEmbeddingResult::token_counts),
                      field("loadMs", &KnowledgeEmbeddingResult::load_ms),
                      field("embeddingMs", &KnowledgeEmbeddingResult::embedding_ms)};
  }
  // Floats compare exactly, without tolerance, and a NaN in any row makes a record unequal even to
  // itself.
  friend bool operator==(const KnowledgeEmbeddingResult&, const KnowledgeEmbeddingResult&) = default;
};
struct KnowledgeRerankResult {
  std::string model_fingerprint;
  std::vector<double> scores;  // one per document, in 0..1
  std::uint64_t load_ms = 0;
  std::uint64_t rerank_ms = 0;
  static constexpr auto fields() {
    return std::tuple{field("modelFingerprint", &KnowledgeRerankResult::model_fingerprint),
                      field("scores", &KnowledgeRerankResult::scores), field("loadMs", &KnowledgeRerankResult::load_ms),
                      field("rerankMs", &KnowledgeRerankResult::rerank_ms)};
  }
  friend bool operator==(const KnowledgeRerankResult&, const KnowledgeRerankResult&) = default;
};

}  // namespace talvorin::protocol

namespace talvorin::protocol::request {

struct KnowledgeEmbed {
  std::string model_dir;
  // Travels as `metalLibrary`, so the member and its key differ here; `LoadLanguageModel` uses the
  // same pairing.
  std::string kernel_library;
  std::string model_fingerprint;  // 64 lower-case hexadecimal characters
  // The key has to stay equal to `kPayloadBytesKey`, because the frame reader looks it up before
  // it reads the record. Absent or null reads as 0.
  std::uint64_t payload_bytes = 0;
  // Required, unlike the byte count above, and limited to the signed 64-bit range because it is
  // not marked `WholeRange`.
  std::uint64_t texts = 0;
  static constexpr auto fields() {
    return std::tuple{field("modelDir", &KnowledgeEmbed::model_dir),
                      field("metalLibrary", &KnowledgeEmbed::kernel_library),
                      field("modelFingerprint", &KnowledgeEmbed::model_fingerprint),
                      field("payloadBytes", &KnowledgeEmbed::payload_bytes, FieldForm::ZeroWhenAbsent),
                      field("texts", &KnowledgeEmbed::texts)};
  }
  friend bool operator==(const KnowledgeEmbed&, const KnowledgeEmbed&) = default;
};
// Differs from `KnowledgeEmbed` only in its count, which is of pairs; the reply's `scores` hold
// one value for each document.
struct KnowledgeRerank {
  std::string model_dir;
  std::string kernel_library;
  std::string model_fingerprint;
  std::uint64_t payload_bytes = 0;
  std::uint64_t pairs = 0;
  static constexpr auto fields() {
    return std::tuple{field("modelDir", &KnowledgeRerank::model_dir),
                      field("metalLibrary", &KnowledgeRerank::kernel_library),
                      field("modelFingerprint", &KnowledgeRerank::model_fingerprint),
                      field("payloadBytes", &KnowledgeRerank::payload_bytes, FieldForm::ZeroWhenAbsent),
                      field("pairs", &KnowledgeRerank::pairs)};
  }
  friend bool operator==(const KnowledgeRerank&, const KnowledgeRerank&) = default;
};

}  // namespace talvorin::protocol::request

namespace talvorin::protocol::response {

struct KnowledgeEmbedded {
  // Plain here, where the requests use `ZeroWhenAbsent`: a reply that lacks the key is refused
  // rather than read as announcing 0 bytes.
  std::uint64_t payload_bytes = 0;
  std::uint64_t texts = 0;
  static constexpr auto fields() {
    return std::tuple{field("payloadBytes", &KnowledgeEmbedded::payload_bytes),
                      field("texts", &KnowledgeEmbedded::texts)};
  }
  friend bool operator==(const KnowledgeEmbedded&, const KnowledgeEmbedded&) = default;
};
struct KnowledgeReranked {
  std::uint64_t payload_bytes = 0;
  std::uint64_t pairs = 0;
  static constexpr auto fields() {
    return std::tuple{field("payloadBytes", &KnowledgeReranked::payload_bytes),
                      field("pairs", &KnowledgeReranked::pairs)};
  }
  friend bool operator==(const KnowledgeReranked&, const KnowledgeReranked&) = default;
};
struct KnowledgeError {
  // The braces give the enumeration's zero value until a reader fills it in; on the wire the code
  // is a name, not a number.
  KnowledgeFailureCode code{};
  static constexpr auto fields() { return std::tuple{field("code", &KnowledgeError::code)}; }
  friend bool operator==(const KnowledgeError&, const KnowledgeError&) = default;
};

}  // namespace talvorin::protocol::response
