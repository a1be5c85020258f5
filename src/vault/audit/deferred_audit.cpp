/*
 * Brings batches of events gathered outside the vault into the activity log, skipping what an
 * earlier call already wrote. Both flushes take the same path: check the batch, read the receipt
 * under their own key in `meta`, append the events the receipt does not cover, then store a new
 * receipt. Each append takes the head returned by the one before, and the last head goes back to
 * the caller. An error can come after some events are appended, so the caller has to roll the
 * transaction back on failure.
 */
#include "vault/audit/deferred_audit.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>

#include "domain/json_input.hpp"

namespace talvorin::vault::audit {
namespace {

namespace da = domain::audit;
using E = audit::AuditPersistenceError;

// `value` is a count of attempts for the failure flush and the last sequence number written for
// the lifecycle flush; the key it was read under decides which.
struct StoredReceipt {
  domain::Uuid batch_id;
  std::uint32_t value = 0;
};

// A stored value longer than 256 characters reads as no receipt.
audit::AuditResult<std::optional<std::string>> lookup(Connection& tx, std::string_view key) {
  auto stmt = tx.prepare("SELECT CASE WHEN length(value)<=256 THEN value ELSE NULL END FROM meta WHERE key=?1");
  if (!stmt) return std::unexpected(E::Storage);
  stmt->bind(1, key);
  const int rc = stmt->step();
  // No row and a NULL value both come back as an empty optional, while any other step result is a
  // storage error, so a failed read is not taken for a first flush.
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(E::Storage);
  if (stmt->is_null(0)) return std::nullopt;
  return stmt->text(0);
}

// Exactly the batch id and the count, each once; the count within 1..`max`.
audit::AuditResult<std::optional<StoredReceipt>> read_receipt(Connection& tx, std::string_view key,
                                                              std::string_view count_key, std::uint32_t max) {
  auto text = lookup(tx, key);
  if (!text) return std::unexpected(text.error());
  if (!*text) return std::nullopt;
  auto parsed = domain::parse_text(**text);
  if (!parsed || !parsed->is_object()) return std::unexpected(E::Altered);
  auto fields = domain::FieldReader::open(*parsed, {{"batchId"}, {count_key}});
  if (!fields) return std::unexpected(E::Altered);
  auto id_text = fields->string("batchId");
  auto count = fields->uint64(count_key);
  if (!id_text || !count) return std::unexpected(E::Altered);
  auto id = domain::Uuid::parse(*id_text);
  // The upper bound also makes the narrowing cast below lossless. With `max` 64, a stored 65 or 0
  // is refused as Altered instead of being used as a starting point.
  if (!id || id->is_nil() || *count < 1 || *count > max) return std::unexpected(E::Altered);
  return StoredReceipt{*id, static_cast<std::uint32_t>(*count)};
}

audit::AuditResult<void> store_receipt(Connection& tx, std::string_view key, std::string_view count_key,
                                       const domain::Uuid& batch_id, std::uint32_t value) {
  nlohmann::ordered_json receipt;
  receipt["batchId"] = batch_id.to_string();
  receipt[std::string(count_key)] = value;
  // Each key holds one row, so the receipt of a new batch replaces that of the previous one and
  // only the latest batch is remembered.
  auto stmt =
      tx.prepare("INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!stmt) return std::unexpected(E::Storage);
  stmt->bind(1, key).bind(2, receipt.dump());
  if (stmt->step() != SQLITE_DONE) return std::unexpected(E::Storage);
  return {};
}

// How much of `batch_id` the stored receipt already covers: nothing for another batch.
std::uint32_t covered(const std::optional<StoredReceipt>& receipt, const domain::Uuid& batch_id) {
  // Returning 0 for a missing receipt or a different batch id makes the flush start from the
  // beginning of the batch.
  return receipt && receipt->batch_id == batch_id ? receipt->value : 0;
}

}  // namespace

namespace app_lock_audit {

audit::AuditResult<da::AuditHead> flush_failures(Connection& tx, const domain::app_lock::FailureBatch& batch,
                                                 const da::AuditHead& head) {
  if (batch.id.is_nil() || batch.count < 1 || batch.count > kMaxFailures || batch.first_at_ms > batch.last_at_ms ||
      batch.last_at_ms >= kDeferredTimeBoundMs) {
    return std::unexpected(E::Altered);
  }
  auto receipt = read_receipt(tx, kReceiptKey, "flushedCount", kMaxFailures);
  if (!receipt) return std::unexpected(receipt.error());
  const std::uint32_t flushed = covered(*receipt, batch.id);
  // A batch may grow between calls but not shrink, so a receipt ahead of the batch's count means
  // the two do not belong together.
  if (flushed > batch.count) return std::unexpected(E::Altered);
  da::AuditHead current = head;
  // With 3 attempts flushed and a batch count of 5, the loop runs for 3 and 4 and appends two
  // events; with 5 already flushed it appends none and the head comes back unchanged.
  for (std::uint32_t i = flushed; i < batch.count; ++i) {
    auto appended =
        audit::append(tx, current, da::AuditEvent{batch.last_at_ms, std::nullopt, da::AuditEventKind::UnlockFailed});
    if (!appended) return std::unexpected(appended.error());
    current = *appended;
  }
  // Stored in the same transaction as the events: a rollback drops both, and a commit keeps both,
  // which is what makes presenting the batch again harmless.
  if (auto stored = store_receipt(tx, kReceiptKey, "flushedCount", batch.id, batch.count); !stored) {
    return std::unexpected(stored.error());
  }
  return current;
}

}  // namespace app_lock_audit

namespace lifecycle_audit {
namespace {

// Sequences must rise by exactly one but need not start at 1: 3, 4, 5 passes, while 3, 5 or 3, 3
// is refused. The rest of the flush relies on this order, since it takes the last record as the
// highest.
bool well_formed(const domain::app_lock::LifecycleBatch& batch) {
  if (batch.id.is_nil() || batch.records.empty() || batch.records.size() > kMaxRecords) return false;
  for (std::size_t i = 0; i < batch.records.size(); ++i) {
    const auto& record = batch.records[i];
    if (record.sequence < 1 || record.sequence > kMaxRecords || record.at_ms >= kDeferredTimeBoundMs) return false;
    if (i > 0 && record.sequence != batch.records[i - 1].sequence + 1) return false;
  }
  return true;
}

da::AuditEventKind event_kind(domain::app_lock::LifecycleKind kind) {
  return kind == domain::app_lock::LifecycleKind::SignedIn ? da::AuditEventKind::SignedIn
                                                           : da::AuditEventKind::SignedOut;
}

}  // namespace

audit::AuditResult<da::AuditHead> flush(Connection& tx, const domain::app_lock::LifecycleBatch& batch,
                                        const da::AuditHead& head) {
  if (!well_formed(batch)) return std::unexpected(E::Altered);
  auto receipt = read_receipt(tx, kReceiptKey, "flushedThrough", kMaxRecords);
  if (!receipt) return std::unexpected(receipt.error());
  const std::uint32_t flushed = covered(*receipt, batch.id);
  da::AuditHead current = head;
  for (const auto& record : batch.records) {
    if (record.sequence <= flushed) continue;
    // Checked here and not in `well_formed`, so a negative time refuses the batch only when its
    // record is about to be appended; a record already covered is skipped first.
    if (record.at_ms < 0) return std::unexpected(E::Altered);
    auto appended = audit::append(tx, current, da::AuditEvent{record.at_ms, std::nullopt, event_kind(record.kind)});
    if (!appended) return std::unexpected(appended.error());
    current = *appended;
  }
  // The mark must not move back. If 5 was flushed and the batch now ends at 3, storing 3 would let
  // records 4 and 5 be appended a second time when they are presented again.
  const std::uint32_t through = std::max(batch.records.back().sequence, flushed);
  if (auto stored = store_receipt(tx, kReceiptKey, "flushedThrough", batch.id, through); !stored) {
    return std::unexpected(stored.error());
  }
  return current;
}

}  // namespace lifecycle_audit

}  // namespace talvorin::vault::audit
