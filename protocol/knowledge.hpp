// The knowledge search's records as they travel: embedding texts and reranking pairs, the texts
// themselves in the JSON payload, and the replies announcing their payloads.
// Plain values, standard library only.
#pragma once

#include <cstdint>
#include <string>

#include "protocol/fields.hpp"
#include "protocol/wire_enums.hpp"

namespace talvorin::protocol::request {

struct KnowledgeEmbed {
  std::string model_dir;
  std::string kernel_library;
  std::string model_fingerprint;  // 64 lower-case hexadecimal characters
  std::uint64_t payload_bytes = 0;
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
  KnowledgeFailureCode code{};
  static constexpr auto fields() { return std::tuple{field("code", &KnowledgeError::code)}; }
  friend bool operator==(const KnowledgeError&, const KnowledgeError&) = default;
};

}  // namespace talvorin::protocol::response
