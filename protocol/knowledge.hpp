// The knowledge search's requests as they travel: embedding texts and reranking pairs, the texts
// themselves in the JSON payload. Plain values, standard library only.
#pragma once

#include <cstdint>
#include <string>

namespace talvorin::protocol::request {

struct KnowledgeEmbed {
  std::string model_dir;
  std::string kernel_library;
  std::string model_fingerprint;  // 64 lower-case hexadecimal characters
  std::uint64_t payload_bytes = 0;
  std::uint64_t texts = 0;
  friend bool operator==(const KnowledgeEmbed&, const KnowledgeEmbed&) = default;
};
struct KnowledgeRerank {
  std::string model_dir;
  std::string kernel_library;
  std::string model_fingerprint;
  std::uint64_t payload_bytes = 0;
  std::uint64_t pairs = 0;
  friend bool operator==(const KnowledgeRerank&, const KnowledgeRerank&) = default;
};

}  // namespace talvorin::protocol::request
