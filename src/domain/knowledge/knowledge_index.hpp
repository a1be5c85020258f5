// The in-memory vector index over embedded knowledge chunks: each chunk's metadata beside its
// vector quantised to 512 signed bytes and one scale, answering which chunks that pass a filter
// are nearest to a query. No lock of its own: its owner holds it under a mutex for every call.
// A scan splits the rows into contiguous ranges read on short-lived threads, all joined before
// it returns, so the owner's mutex covers every read.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "domain/knowledge/knowledge_records.hpp"

namespace talvorin::domain::knowledge {

struct UuidHash {
  std::size_t operator()(const Uuid& id) const noexcept;
};

struct IndexEntry {
  ChunkMetadata metadata;
  EmbeddingVector vector;
};

// The row times the scale approximates the vector; the row and scale are zeroed on release.
struct QuantizedEntry {
  ChunkMetadata metadata;
  std::vector<std::int8_t> row;
  float scale = 0.0f;

  static QuantizedEntry from(IndexEntry entry);
  QuantizedEntry() = default;
  QuantizedEntry(QuantizedEntry&&) noexcept;
  QuantizedEntry& operator=(QuantizedEntry&&) noexcept;
  ~QuantizedEntry();
};

struct KnowledgeHit {
  Uuid id;
  float score = 0.0f;
};

enum class SearchSectionScope { Homework };

struct KnowledgeFilter {
  std::vector<Uuid> client_ids;
  std::vector<KnowledgeKind> kinds;
  std::optional<SearchSectionScope> section_scope;
  std::optional<KnowledgeSpeakerRole> speaker_role;
  std::optional<Date> date_from;
  std::optional<Date> date_to;  // exclusive

  bool matches(const ChunkMetadata& chunk) const;
};

// True for a 64-character lower-case hexadecimal model fingerprint.
bool valid_fingerprint(std::string_view text);

class KnowledgeIndex {
 public:
  static constexpr std::size_t kMaxScan = 100;
  static constexpr std::size_t kMaxApply = 32;
  // Below this many rows a range costs less to scan than a thread costs to start.
  static constexpr std::size_t kRowsPerWorker = 8192;

  KnowledgeIndex() = default;
  KnowledgeIndex(const KnowledgeIndex&) = delete;
  KnowledgeIndex& operator=(const KnowledgeIndex&) = delete;
  ~KnowledgeIndex() { unload(); }

  bool loaded() const { return loaded_.has_value(); }
  std::size_t size() const { return loaded_ ? loaded_->metadata.size() : 0; }
  bool has_session(const Uuid& session) const { return loaded_ && loaded_->by_session.contains(session); }

  std::expected<void, KnowledgeError> replace_quantized(std::string_view fingerprint,
                                                        std::vector<QuantizedEntry> entries);
  std::expected<void, KnowledgeError> apply(std::string_view fingerprint, std::vector<IndexEntry> inserts,
                                            const std::vector<Uuid>& removals);
  void remove_session(const Uuid& session);
  void remove_client(const Uuid& client);
  // The best `limit` rows under the filter, by score then id; the rows are split across the
  // machine's cores when there are enough of them.
  KResult<std::vector<KnowledgeHit>> scan(std::string_view fingerprint, const EmbeddingVector& query,
                                          const KnowledgeFilter& filter, std::size_t limit) const;
  // The same hits, from the rows split into `workers` contiguous ranges (one reads them all).
  KResult<std::vector<KnowledgeHit>> scan(std::string_view fingerprint, const EmbeddingVector& query,
                                          const KnowledgeFilter& filter, std::size_t limit, std::size_t workers) const;
  // Back to nothing loaded; every row and scale is wiped.
  void unload();

 private:
  using IdSet = std::unordered_set<Uuid, UuidHash>;
  struct Loaded {
    std::string fingerprint;
    std::vector<ChunkMetadata> metadata;
    std::vector<std::int8_t> rows;  // contiguous, 512 per row
    std::vector<float> scales;
    std::unordered_map<Uuid, std::size_t, UuidHash> by_id;
    std::unordered_map<Uuid, IdSet, UuidHash> by_session;
    std::unordered_map<Uuid, IdSet, UuidHash> by_client;

    void insert_quantized(QuantizedEntry entry);
    void remove_by_id(const Uuid& id);
    void unindex_members(const Uuid& id, const ChunkMetadata& metadata);
    void wipe();
  };
  void remove_members(std::unordered_map<Uuid, IdSet, UuidHash> Loaded::*map, const Uuid& key);
  std::vector<KnowledgeHit> scan_range(std::span<const float> query, const KnowledgeFilter& filter, std::size_t limit,
                                       std::size_t from, std::size_t to) const;

  std::optional<Loaded> loaded_;
};

// The dot product of a query with one quantised row, in eight running sums.
float quantized_score(std::span<const float> query, const std::int8_t* row, float scale);

}  // namespace talvorin::domain::knowledge
