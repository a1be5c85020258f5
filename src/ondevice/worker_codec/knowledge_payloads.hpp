// JSON records carried in the binary payload of the knowledge and voice exchanges.
// The input records hold clinical text: every text buffer, and the spare capacity of the
// list, is overwritten with zeros when the record is dropped or reassigned. Plain values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ondevice/worker_codec/protocol_error.hpp"
#include "ondevice/worker_codec/wire_enums.hpp"
#include "protocol/knowledge.hpp"
#include "protocol/voice.hpp"

namespace talvorin::ondevice::worker_codec {

// Zeroes every text buffer and the list's spare capacity, then empties and frees the list.
void wipe_texts(std::vector<std::string>& texts);
void wipe_text(std::string& text);
void wipe_bytes(std::vector<std::byte>& bytes);

// A request payload that is zeroed when it goes.
struct WipedBytes {
  std::vector<std::byte> bytes;
  ~WipedBytes() { wipe_bytes(bytes); }
};

class KnowledgeEmbeddingInput {
 public:
  KnowledgeEmbeddingInput() = default;
  KnowledgeEmbeddingInput(KnowledgeEmbeddingRole role, std::vector<std::string> texts)
      : role(role), texts(std::move(texts)) {}
  KnowledgeEmbeddingInput(KnowledgeEmbeddingInput&& other) noexcept = default;
  KnowledgeEmbeddingInput& operator=(KnowledgeEmbeddingInput&& other) noexcept;
  KnowledgeEmbeddingInput(const KnowledgeEmbeddingInput&) = delete;
  KnowledgeEmbeddingInput& operator=(const KnowledgeEmbeddingInput&) = delete;
  ~KnowledgeEmbeddingInput() { wipe_texts(texts); }

  // "knowledge input out of bounds" unless 1 to 32 usable texts.
  ProtocolResult<void> validate() const;
  // Compact JSON, keys `role`, `texts`.
  std::vector<std::byte> to_payload() const;
  // Strict: exactly one object with exactly these keys.
  static std::optional<KnowledgeEmbeddingInput> parse(std::string_view payload);

  KnowledgeEmbeddingRole role = KnowledgeEmbeddingRole::Document;
  std::vector<std::string> texts;
};

class KnowledgeRerankInput {
 public:
  KnowledgeRerankInput() = default;
  KnowledgeRerankInput(std::string query, std::vector<std::string> documents)
      : query(std::move(query)), documents(std::move(documents)) {}
  KnowledgeRerankInput(KnowledgeRerankInput&& other) noexcept = default;
  KnowledgeRerankInput& operator=(KnowledgeRerankInput&& other) noexcept;
  KnowledgeRerankInput(const KnowledgeRerankInput&) = delete;
  KnowledgeRerankInput& operator=(const KnowledgeRerankInput&) = delete;
  ~KnowledgeRerankInput() {
    wipe_text(query);
    wipe_texts(documents);
  }

  // "rerank input out of bounds" unless a usable query and 1 to 20 usable documents.
  ProtocolResult<void> validate() const;
  // Compact JSON, keys `query`, `documents`.
  std::vector<std::byte> to_payload() const;
  static std::optional<KnowledgeRerankInput> parse(std::string_view payload);

  std::string query;
  std::vector<std::string> documents;
};

// The reply payloads are the protocol's records (protocol/knowledge.hpp, protocol/voice.hpp).
using ::talvorin::protocol::KnowledgeEmbeddingResult;
using ::talvorin::protocol::KnowledgeRerankResult;
using ::talvorin::protocol::VoiceEmbeddingResult;

// A reply payload read by its table: exactly one object with exactly the table's keys. Defined
// for the three records above.
template <class Record>
std::optional<Record> parse_payload(std::string_view payload);

inline std::string_view as_text_view(std::span<const std::byte> bytes) {
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

}  // namespace talvorin::ondevice::worker_codec
