/*
 * Keeps quantised vectors and their metadata as parallel arrays, where row i owns metadata[i],
 * scales[i] and the bytes of rows from i * kVectorValues, and finds the best rows by reading
 * through them. replace_quantized loads an index under a model fingerprint; with nothing loaded
 * apply and scan answer Unavailable, and otherwise they require the same fingerprint. Removal
 * fills the gap with the last row, so row numbers change and by_id has to follow. scan scores the
 * rows that pass the filter, over several threads when there are many, and merges the best hits of
 * the ranges.
 */
#include "domain/knowledge/knowledge_index.hpp"

#include <openssl/crypto.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <system_error>
#include <thread>

namespace talvorin::domain::knowledge {
namespace {

using Fail = std::unexpected<KnowledgeError>;

// Session and client are required as well as the chunk's own id, because a row is filed under all
// three.
bool valid_ids(const ChunkMetadata& m) { return !m.id.is_nil() && !m.session_id.is_nil() && !m.client_id.is_nil(); }

// IEEE-754 total order on floats: negative zero below positive zero.
std::int32_t total_order_key(float value) {
  // Negative floats read as integers sort backwards, so their 31 lower bits are flipped; positive
  // ones stay as they are. Negative zero becomes -1, just below positive zero at 0.
  auto bits = std::bit_cast<std::int32_t>(value);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

// True when a ranks above b.
bool ranks_above(const KnowledgeHit& a, const KnowledgeHit& b) {
  auto ka = total_order_key(a.score), kb = total_order_key(b.score);
  if (ka != kb) return ka > kb;
  // Equal scores fall back to the id, lower bytes first. Ids are unique in the index, so two rows
  // never tie and the result does not depend on the order in which rows are read.
  return a.id.bytes < b.id.bytes;
}

// Maps the largest magnitude to 127 and the rest in proportion. With a largest value of 1.27 the
// scale is 0.01, so 0.5 is stored as 50 and -1.27 as -127.
std::vector<std::int8_t> quantize(std::span<const float> values, float& scale) {
  float m = 0.0f;
  for (float v : values) m = std::max(m, std::abs(v));
  scale = m / 127.0f;
  std::vector<std::int8_t> row(values.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    // An all-zero vector has scale 0 and would divide zero by zero, so its row is filled with
    // zeros directly.
    float q = scale == 0.0f ? 0.0f : std::round(values[i] / scale);
    // Clamped before the cast, because converting a float outside the range of int8_t is
    // undefined.
    row[i] = static_cast<std::int8_t>(std::clamp(q, -128.0f, 127.0f));
  }
  return row;
}

}  // namespace

std::size_t UuidHash::operator()(const Uuid& id) const noexcept {
  std::uint64_t a = 0, b = 0;
  std::memcpy(&a, id.bytes.data(), 8);
  std::memcpy(&b, id.bytes.data() + 8, 8);
  // Multiplying one half before the exclusive or keeps ids with two equal halves from all hashing
  // alike, as a plain a ^ b would give 0 for each of them.
  return std::hash<std::uint64_t>{}(a ^ (b * 0x9E3779B97F4A7C15ull));
}

QuantizedEntry QuantizedEntry::from(IndexEntry entry) {
  QuantizedEntry out;
  out.metadata = std::move(entry.metadata);
  out.row = quantize(entry.vector.values(), out.scale);
  return out;
}

// The buffer changes hands without a copy of the row being made. The source is left with an empty
// row and scale 0, so it can still be destroyed or assigned to.
QuantizedEntry::QuantizedEntry(QuantizedEntry&& other) noexcept
    : metadata(std::move(other.metadata)), row(std::move(other.row)), scale(other.scale) {
  other.row.clear();
  other.scale = 0.0f;
}
QuantizedEntry& QuantizedEntry::operator=(QuantizedEntry&& other) noexcept {
  if (this != &other) {
    // The old row is wiped here because the move assignment below gives up its buffer. The
    // self-assignment test matters for the same reason: without it an entry would erase its own
    // row.
    OPENSSL_cleanse(row.data(), row.capacity());
    metadata = std::move(other.metadata);
    row = std::move(other.row);
    scale = other.scale;
    other.row.clear();
    other.scale = 0.0f;
  }
  return *this;
}
QuantizedEntry::~QuantizedEntry() {
  // OPENSSL_cleanse is used because a plain memset just before the memory is freed may be
  // optimised away. Capacity, not size, covers the whole allocation.
  OPENSSL_cleanse(row.data(), row.capacity());
  OPENSSL_cleanse(&scale, sizeof scale);
}

// The conditions are joined by "and", and an empty list or unset option places no limit. A chunk
// dated exactly date_from passes; one dated exactly date_to does not.
bool KnowledgeFilter::matches(const ChunkMetadata& chunk) const {
  if (!client_ids.empty() && std::find(client_ids.begin(), client_ids.end(), chunk.client_id) == client_ids.end())
    return false;
  if (!kinds.empty() && std::find(kinds.begin(), kinds.end(), chunk.kind) == kinds.end()) return false;
  if (section_scope && !chunk.is_homework) return false;
  if (speaker_role && *speaker_role != chunk.speaker_role) return false;
  if (date_from && chunk.encounter_date < *date_from) return false;
  if (date_to && !(chunk.encounter_date < *date_to)) return false;
  return true;
}

bool valid_fingerprint(std::string_view text) {
  // Upper-case digits are refused, since fingerprints are later compared byte for byte.
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Float addition depends on its order, so the sums are always combined in the same sequence and a
// row scores the same whichever range it is read in. The scale is common to the row and is applied
// once at the end. Both query and row are read for kVectorValues elements.
float quantized_score(std::span<const float> query, const std::int8_t* row, float scale) {
  float sums[8] = {};
  for (std::size_t i = 0; i < kVectorValues; i += 8) {
    for (std::size_t lane = 0; lane < 8; ++lane) {
      float product = query[i + lane] * static_cast<float>(row[i + lane]);
      sums[lane] = sums[lane] + product;
    }
  }
  float dot = (((sums[0] + sums[1]) + (sums[2] + sums[3])) + (sums[4] + sums[5])) + (sums[6] + sums[7]);
  return dot * scale;
}

// The id must not be in the index yet, or by_id would move to the new row and leave the old one
// behind. replace_quantized refuses duplicates and apply removes the id first. The bytes are
// copied into rows, and the entry wipes its own when it goes.
void KnowledgeIndex::Loaded::insert_quantized(QuantizedEntry entry) {
  const std::size_t row = metadata.size();
  by_id[entry.metadata.id] = row;
  by_session[entry.metadata.session_id].insert(entry.metadata.id);
  by_client[entry.metadata.client_id].insert(entry.metadata.id);
  rows.insert(rows.end(), entry.row.begin(), entry.row.end());
  scales.push_back(entry.scale);
  metadata.push_back(entry.metadata);
}

void KnowledgeIndex::Loaded::unindex_members(const Uuid& id, const ChunkMetadata& m) {
  for (auto [map, key] : {std::pair{&by_session, m.session_id}, std::pair{&by_client, m.client_id}}) {
    auto it = map->find(key);
    // A missing key is normal: remove_members erases the entry from one map before it removes the
    // rows.
    if (it == map->end()) continue;
    it->second.erase(id);
    // Empty sets are dropped so that has_session, which tests just for the key, turns false with
    // the session's last chunk.
    if (it->second.empty()) map->erase(it);
  }
}

// Removes in constant time for the arrays by moving the last row into the gap. With rows 0 to 4,
// removing row 1 copies row 4 into slot 1, points its id at 1, then wipes and drops slot 4. Row
// order is not kept, and an unknown id does nothing.
void KnowledgeIndex::Loaded::remove_by_id(const Uuid& id) {
  auto found = by_id.find(id);
  if (found == by_id.end()) return;
  const std::size_t row = found->second;
  by_id.erase(found);
  // Has to run before metadata[row] is overwritten, as it needs the removed chunk's session and
  // client.
  unindex_members(id, metadata[row]);
  const std::size_t last = metadata.size() - 1;
  std::int8_t* target = rows.data() + row * kVectorValues;
  if (row != last) {
    std::memcpy(target, rows.data() + last * kVectorValues, kVectorValues);
    metadata[row] = std::move(metadata[last]);
    scales[row] = scales[last];
    by_id[metadata[row].id] = row;
  }
  // Shrinking a vector leaves the old bytes in its buffer, so the last slot is wiped first. If the
  // removed row was the last one, this erases the row itself.
  OPENSSL_cleanse(rows.data() + last * kVectorValues, kVectorValues);
  OPENSSL_cleanse(&scales[last], sizeof(float));
  rows.resize(last * kVectorValues);
  scales.pop_back();
  metadata.pop_back();
}

// Covers rows and scales but leaves the metadata and id maps in place, so unload resets the whole
// object right after.
void KnowledgeIndex::Loaded::wipe() {
  OPENSSL_cleanse(rows.data(), rows.capacity());
  OPENSSL_cleanse(scales.data(), scales.capacity() * sizeof(float));
  rows.clear();
  scales.clear();
}

void KnowledgeIndex::unload() {
  if (loaded_) loaded_->wipe();
  loaded_.reset();
}

std::expected<void, KnowledgeError> KnowledgeIndex::replace_quantized(std::string_view fingerprint,
                                                                      std::vector<QuantizedEntry> entries) {
  if (!valid_fingerprint(fingerprint)) return Fail(KnowledgeError::WrongFingerprint);
  IdSet seen;
  // Everything is checked and the new index built before the old one is unloaded, so a refused
  // call leaves the current index as it was. Both are in memory for a moment.
  for (const auto& e : entries)
    if (!valid_ids(e.metadata) || !seen.insert(e.metadata.id).second) return Fail(KnowledgeError::InvalidInput);
  Loaded fresh;
  fresh.fingerprint = std::string(fingerprint);
  fresh.rows.reserve(entries.size() * kVectorValues);
  for (auto& e : entries) fresh.insert_quantized(std::move(e));
  unload();
  loaded_ = std::move(fresh);
  return {};
}

std::expected<void, KnowledgeError> KnowledgeIndex::apply(std::string_view fingerprint, std::vector<IndexEntry> inserts,
                                                          const std::vector<Uuid>& removals) {
  if (!loaded_) return Fail(KnowledgeError::Unavailable);
  if (fingerprint != loaded_->fingerprint) return Fail(KnowledgeError::WrongFingerprint);
  if (inserts.size() > kMaxApply) return Fail(KnowledgeError::InvalidInput);
  // An id both inserted and removed, or inserted twice, has no clear outcome and is refused. These
  // checks come before the first change, so a refused batch alters nothing. kMaxApply limits the
  // inserts, not the removals.
  IdSet removed(removals.begin(), removals.end());
  IdSet seen;
  for (const auto& e : inserts)
    if (!valid_ids(e.metadata) || removed.contains(e.metadata.id) || !seen.insert(e.metadata.id).second)
      return Fail(KnowledgeError::InvalidInput);
  for (const auto& id : removals) loaded_->remove_by_id(id);
  for (auto& e : inserts) {
    // An insert under a known id replaces that chunk; for a new id this does nothing.
    loaded_->remove_by_id(e.metadata.id);
    loaded_->insert_quantized(QuantizedEntry::from(std::move(e)));
  }
  return {};
}

void KnowledgeIndex::remove_members(std::unordered_map<Uuid, IdSet, UuidHash> Loaded::*map, const Uuid& key) {
  if (!loaded_) return;
  auto found = ((*loaded_).*map).find(key);
  if (found == ((*loaded_).*map).end()) return;
  // The set is taken out of the map before the loop, because remove_by_id erases ids from the sets
  // in the map and would otherwise change the one being walked.
  IdSet ids = std::move(found->second);
  ((*loaded_).*map).erase(found);
  for (const auto& id : ids) loaded_->remove_by_id(id);
}

void KnowledgeIndex::remove_session(const Uuid& session) { remove_members(&Loaded::by_session, session); }
void KnowledgeIndex::remove_client(const Uuid& client) { remove_members(&Loaded::by_client, client); }

// The best `limit` of rows [from, to), best first.
std::vector<KnowledgeHit> KnowledgeIndex::scan_range(std::span<const float> values, const KnowledgeFilter& filter,
                                                     std::size_t limit, std::size_t from, std::size_t to) const {
  std::vector<KnowledgeHit> heap;
  heap.reserve(limit + 1);
  // A min-heap by rank: the front is the lowest-ranked hit kept.
  auto lower = [](const KnowledgeHit& a, const KnowledgeHit& b) { return ranks_above(a, b); };
  for (std::size_t i = from; i < to; ++i) {
    const auto& m = loaded_->metadata[i];
    if (!filter.matches(m)) continue;
    KnowledgeHit hit{m.id, quantized_score(values, loaded_->rows.data() + i * kVectorValues, loaded_->scales[i])};
    if (heap.size() < limit) {
      heap.push_back(hit);
      std::push_heap(heap.begin(), heap.end(), lower);
    } else if (ranks_above(hit, heap.front())) {
      std::pop_heap(heap.begin(), heap.end(), lower);
      heap.back() = hit;
      std::push_heap(heap.begin(), heap.end(), lower);
    }
  }
  std::sort(heap.begin(), heap.end(), ranks_above);
  return heap;
}

KResult<std::vector<KnowledgeHit>> KnowledgeIndex::scan(std::string_view fingerprint, const EmbeddingVector& query,
                                                        const KnowledgeFilter& filter, std::size_t limit) const {
  // hardware_concurrency may return 0 when the number is unknown; at least 1 also keeps the clamp
  // bounds in order.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // One worker for each full kRowsPerWorker rows, up to the number of cores: 20,000 rows give 2
  // workers, and fewer than 16,384 are read on the calling thread.
  return scan(fingerprint, query, filter, limit, std::clamp(size() / kRowsPerWorker, std::size_t{1}, cores));
}

KResult<std::vector<KnowledgeHit>> KnowledgeIndex::scan(std::string_view fingerprint, const EmbeddingVector& query,
                                                        const KnowledgeFilter& filter, std::size_t limit,
                                                        std::size_t workers) const {
  if (!loaded_) return Fail(KnowledgeError::Unavailable);
  if (fingerprint != loaded_->fingerprint) return Fail(KnowledgeError::WrongFingerprint);
  if (limit > kMaxScan) return Fail(KnowledgeError::InvalidInput);
  if (limit == 0) return std::vector<KnowledgeHit>{};
  const auto values = query.values();
  const std::size_t rows = size();
  // No more workers than rows, so no range is empty, and at least one even when there are no rows.
  workers = std::clamp(workers, std::size_t{1}, std::max(rows, std::size_t{1}));
  if (workers == 1) return scan_range(values, filter, limit, 0, rows);
  // Every range keeps its own best `limit`; rank is a total order, so the best `limit` of their
  // union are exactly those of one pass over every row.
  std::vector<std::vector<KnowledgeHit>> best(workers);
  {
    std::vector<std::jthread> threads;
    threads.reserve(workers - 1);
    for (std::size_t w = 1; w < workers; ++w) {
      // w is captured by value because the loop moves on while the thread runs. The bounds meet
      // without gaps: 10 rows over 3 workers are read as 0 to 3, 3 to 6 and 6 to 10, the end
      // excluded.
      auto work = [&, w] { best[w] = scan_range(values, filter, limit, rows * w / workers, rows * (w + 1) / workers); };
      try {
        threads.emplace_back(work);
      } catch (const std::system_error&) {
        work();  // No thread to spare: read this range here.
      }
    }
    // The calling thread reads the first range itself. The jthreads then join as the block closes,
    // so best is complete before the merge.
    best[0] = scan_range(values, filter, limit, 0, rows / workers);
  }
  std::vector<KnowledgeHit> merged;
  merged.reserve(workers * limit);
  for (auto& part : best) merged.insert(merged.end(), part.begin(), part.end());
  // The filter may leave fewer hits than asked for, so the result can be shorter than limit.
  const auto kept = std::min(limit, merged.size());
  std::partial_sort(merged.begin(), merged.begin() + static_cast<std::ptrdiff_t>(kept), merged.end(), ranks_above);
  merged.resize(kept);
  return merged;
}

}  // namespace talvorin::domain::knowledge
