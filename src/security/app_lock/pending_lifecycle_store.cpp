/*
 * Keeps one JSON record per owner in the keychain: a revision and a batch of sign-in and sign-out
 * records waiting to be flushed. Changes are made under `lock_` to a checked copy, which
 * `write_locked` stores with a raised revision and reads back. A sign-in can also take two steps:
 * `reserve_sign_in` hands out a `ReservedSignIn`, and until that is committed or destroyed the
 * store's other changing calls fail with Changed, while `pending` still answers. The reservation
 * lives in memory only; the keychain is first touched by its commit.
 */
#include "security/app_lock/pending_lifecycle_store.hpp"

#include <openssl/crypto.h>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"
#include "vault/time_text.hpp"

namespace talvorin::security::app_lock {
namespace {

using domain::Uuid;
using domain::app_lock::LifecycleBatch;
using domain::app_lock::LifecycleKind;
using domain::app_lock::LifecycleRecord;
using nlohmann::json;
using nlohmann::ordered_json;

std::unexpected<LifecycleStoreError> fail(LifecycleStoreError error) { return std::unexpected(error); }

Uuid new_uuid() { return *Uuid::parse(vault::random_uuid_v4()); }

std::optional<LifecycleKind> parse_kind(std::string_view word) {
  if (word == "signed_in") return LifecycleKind::SignedIn;
  if (word == "signed_out") return LifecycleKind::SignedOut;
  return std::nullopt;
}

bool time_ok(std::int64_t at_ms) { return at_ms >= 0 && at_ms <= kLifecycleTimeLimitMs; }

// Cleans the full capacity, not just the size, because bytes of longer earlier contents may lie
// past the current end. A plain `clear` would leave the text in memory.
void wipe(std::string& text) {
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

// Checks shape and types only. Limits on count, numbering and time are left to `batch_is_valid`,
// which `read_locked` calls on the result.
std::optional<LifecycleBatch> parse_batch(const json& value) {
  auto reader = domain::FieldReader::open(value, {{"id"}, {"records"}});
  if (!value.is_object() || !reader) return std::nullopt;
  auto id_text = reader->string("id");
  const json* records = reader->find("records");
  if (!id_text || records == nullptr || !records->is_array()) return std::nullopt;
  auto id = Uuid::parse(*id_text);
  if (!id) return std::nullopt;
  LifecycleBatch batch{*id, {}};
  for (const json& entry : *records) {
    auto fields = domain::FieldReader::open(entry, {{"sequence"}, {"kind"}, {"atMs"}});
    if (!entry.is_object() || !fields) return std::nullopt;
    auto sequence = fields->uint64("sequence");
    auto kind_text = fields->string("kind");
    auto at = fields->int64("atMs");
    // The upper bound must be checked before the cast below: 4294967297 would narrow to 1 and pass
    // as a valid sequence.
    if (!sequence || !kind_text || !at || *sequence > UINT32_MAX) return std::nullopt;
    auto kind = parse_kind(*kind_text);
    if (!kind) return std::nullopt;
    batch.records.push_back(LifecycleRecord{static_cast<std::uint32_t>(*sequence), *at, *kind});
  }
  return batch;
}

ordered_json batch_json(const LifecycleBatch& batch) {
  ordered_json out;
  out["id"] = batch.id.to_string();
  out["records"] = ordered_json::array();
  for (const auto& record : batch.records) {
    ordered_json entry;
    entry["sequence"] = record.sequence;
    entry["kind"] = domain::app_lock::as_str(record.kind);
    entry["atMs"] = record.at_ms;
    out["records"].push_back(std::move(entry));
  }
  return out;
}

// Continues from the last number, not from the count. After records 1 and 2 of four are flushed, 3
// and 4 remain and the next is 5; the count would give 3 again.
std::uint32_t next_sequence(const LifecycleBatch& batch) {
  return batch.records.empty() ? 1 : batch.records.back().sequence + 1;
}

}  // namespace

std::string_view debug_name(LifecycleStoreError error) {
  switch (error) {
    case LifecycleStoreError::Missing:
      return "Missing";
    case LifecycleStoreError::Unavailable:
      return "Unavailable";
    case LifecycleStoreError::Corrupt:
      return "Corrupt";
    case LifecycleStoreError::DifferentAccount:
      return "DifferentAccount";
    case LifecycleStoreError::Changed:
      return "Changed";
    case LifecycleStoreError::Full:
      return "Full";
  }
  return "Unavailable";
}

// Numbers must be consecutive but need not start at 1, since `clear_flushed` removes records from
// the front: 5, 6, 7 is valid, 5, 7 is not. An empty batch is invalid, so "nothing waiting" has to
// be stored as no batch at all.
bool batch_is_valid(const LifecycleBatch& batch) {
  if (batch.id.is_nil() || batch.records.empty() || batch.records.size() > 64) return false;
  for (std::size_t i = 0; i < batch.records.size(); ++i) {
    const auto& record = batch.records[i];
    if (record.sequence < 1 || record.sequence > 64 || !time_ok(record.at_ms)) return false;
    if (i > 0 && record.sequence != batch.records[i - 1].sequence + 1) return false;
  }
  return true;
}

PendingLifecycleStore::PendingLifecycleStore(std::shared_ptr<platform::keychain::Keychain> keychain,
                                             const vault::SecurityIdentity& identity)
    : keychain_(std::move(keychain)),
      address_(identity.address({vault::SecurityItemKind::Lifecycle, {}})),
      owner_(identity.owner_digest()) {}

// The caller must hold `lock_`; this method does not take it. An entry that does not exist is
// Missing, one the keychain cannot deliver is Unavailable, and one that breaks a rule of the
// format is Corrupt.
LifecycleResult<PendingLifecycleStore::Record> PendingLifecycleStore::read_locked() {
  auto read = keychain_->read(address_.service, address_.account);
  if (!read) return fail(LifecycleStoreError::Unavailable);
  if (!*read) return fail(LifecycleStoreError::Missing);
  const std::string_view text = (*read)->view();
  if (text.size() > kMaxLifecycleRecordBytes) return fail(LifecycleStoreError::Corrupt);
  auto parsed = domain::parse_text(text);
  if (!parsed || !parsed->is_object()) return fail(LifecycleStoreError::Corrupt);
  auto reader = domain::FieldReader::open(*parsed, {{"version"}, {"owner"}, {"revision"}, {"pending"}});
  if (!reader) return fail(LifecycleStoreError::Corrupt);
  auto version = reader->uint64("version");
  auto revision = reader->uint64("revision");
  const json* owner = reader->find("owner");
  if (!version || *version != 1 || !revision || *revision == 0 || owner == nullptr || !owner->is_array() ||
      owner->size() != 32) {
    return fail(LifecycleStoreError::Corrupt);
  }
  std::array<std::uint8_t, 32> digest{};
  for (std::size_t i = 0; i < 32; ++i) {
    const json& byte = (*owner)[i];
    if (!byte.is_number_unsigned() || byte.get<std::uint64_t>() > 255) return fail(LifecycleStoreError::Corrupt);
    digest[i] = static_cast<std::uint8_t>(byte.get<std::uint64_t>());
  }
  // Compared before the batch is parsed, so an entry of another owner is reported as such whatever
  // state its batch is in.
  if (digest != owner_) return fail(LifecycleStoreError::DifferentAccount);
  Record record{*revision, std::nullopt};
  if (const json* pending = reader->find("pending")) {
    auto batch = parse_batch(*pending);
    if (!batch || !batch_is_valid(*batch)) return fail(LifecycleStoreError::Corrupt);
    record.pending = std::move(*batch);
  }
  return record;
}

// The caller must hold `lock_` and passes the record with the revision it was read at; the
// increment happens only here.
LifecycleResult<void> PendingLifecycleStore::write_locked(Record record) {
  // One more would wrap to 0, a revision that `read_locked` refuses.
  if (record.revision == UINT64_MAX) return fail(LifecycleStoreError::Corrupt);
  record.revision += 1;
  ordered_json out;
  out["version"] = 1;
  out["owner"] = ordered_json::array();
  for (std::uint8_t byte : owner_) out["owner"].push_back(byte);
  out["revision"] = record.revision;
  out["pending"] = record.pending ? batch_json(*record.pending) : ordered_json(nullptr);
  std::string text = out.dump();
  if (text.size() > kMaxLifecycleRecordBytes) return fail(LifecycleStoreError::Corrupt);
  const bool written = keychain_->write(address_.service, address_.account, text).has_value();
  // A successful write is confirmed by reading the entry again. If the write failed, the default
  // value stands for "nothing read" and ends as Unavailable below; a text that differs from the
  // one written ends as Changed.
  auto back = written
                  ? keychain_->read(address_.service, address_.account)
                  : std::expected<std::optional<platform::keychain::WipingString>, platform::keychain::KeychainError>();
  LifecycleResult<void> result;
  if (!written || !back || !*back) {
    result = fail(LifecycleStoreError::Unavailable);
  } else if ((*back)->view() != text) {
    result = fail(LifecycleStoreError::Changed);
  }
  wipe(text);
  return result;
}

// An absent entry is the error Missing, while an entry with nothing waiting is success with an
// empty optional.
LifecycleResult<std::optional<LifecycleBatch>> PendingLifecycleStore::pending() {
  std::lock_guard lock(lock_);
  auto record = TRY(read_locked());
  return std::move(record.pending);
}

LifecycleResult<void> PendingLifecycleStore::append(LifecycleKind kind, std::int64_t at_ms) {
  if (!time_ok(at_ms)) return fail(LifecycleStoreError::Corrupt);
  std::lock_guard lock(lock_);
  if (reservation_) return fail(LifecycleStoreError::Changed);
  auto record = TRY(read_locked());
  if (!record.pending) record.pending = LifecycleBatch{new_uuid(), {}};
  auto& batch = *record.pending;
  // A repeat of the last kind succeeds without a write, so the earlier time stands: signed out at
  // 1000 and again at 2000 keeps only 1000.
  if (!batch.records.empty() && batch.records.back().kind == kind) return {};
  const std::uint32_t sequence = next_sequence(batch);
  // The limit is on the number, which keeps rising through partial flushes, so a batch can be full
  // while it holds fewer than 64 records. Numbering restarts once the batch has been emptied.
  if (sequence > 64) return fail(LifecycleStoreError::Full);
  batch.records.push_back(LifecycleRecord{sequence, at_ms, kind});
  return write_locked(std::move(record));
}

// Removes exactly the records the caller has flushed. They must be a prefix of the stored batch,
// equal in number, time and kind, or nothing is removed. Records appended since the flush began
// survive: with 1, 2, 3 stored and 1, 2 flushed, 3 stays under the same batch id.
LifecycleResult<void> PendingLifecycleStore::clear_flushed(const LifecycleBatch& flushed) {
  if (!batch_is_valid(flushed)) return fail(LifecycleStoreError::Corrupt);
  std::lock_guard lock(lock_);
  if (reservation_) return fail(LifecycleStoreError::Changed);
  auto record = TRY(read_locked());
  if (!record.pending || record.pending->id != flushed.id || record.pending->records.size() < flushed.records.size()) {
    return fail(LifecycleStoreError::Changed);
  }
  auto& records = record.pending->records;
  for (std::size_t i = 0; i < flushed.records.size(); ++i) {
    const auto& a = records[i];
    const auto& b = flushed.records[i];
    if (a.sequence != b.sequence || a.at_ms != b.at_ms || a.kind != b.kind) return fail(LifecycleStoreError::Changed);
  }
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(flushed.records.size()));
  // An empty batch would be refused as Corrupt at the next read. Dropping it also makes the next
  // record open a new batch with a new id, numbered from 1.
  if (records.empty()) record.pending.reset();
  return write_locked(std::move(record));
}

LifecycleResult<void> PendingLifecycleStore::initialize_empty() {
  std::lock_guard lock(lock_);
  if (reservation_) return fail(LifecycleStoreError::Changed);
  auto read = keychain_->read(address_.service, address_.account);
  if (!read) return fail(LifecycleStoreError::Unavailable);
  // Any existing entry is left alone, even one whose contents would not parse, because only its
  // presence is tested.
  if (*read) return fail(LifecycleStoreError::Changed);
  // Revision 0 is never stored: `write_locked` raises it to 1, the lowest value that reads back as
  // valid.
  return write_locked(Record{0, std::nullopt});
}

LifecycleResult<ReservedSignIn> PendingLifecycleStore::reserve_sign_in(std::int64_t at_ms) {
  std::lock_guard lock(lock_);
  if (reservation_) return fail(LifecycleStoreError::Changed);
  auto record = TRY(read_locked());
  Uuid batch_id = record.pending ? record.pending->id : new_uuid();
  const std::uint32_t sequence = record.pending ? next_sequence(*record.pending) : 1;
  // Stops one short of the batch limit, so after a sign-in numbered 63 there is still number 64
  // for a sign-out through `append`.
  if (sequence > 63) return fail(LifecycleStoreError::Full);
  if (!time_ok(at_ms) || batch_id.is_nil()) return fail(LifecycleStoreError::Corrupt);
  const Uuid token = new_uuid();
  reservation_ = token;
  // The reservation shares ownership, so the store outlives it; `shared_from_this` requires that
  // the store itself is held by a shared pointer. The revision is kept for `commit` to compare.
  return ReservedSignIn(shared_from_this(), token, record.revision,
                        domain::audit::PendingSignInReceipt{batch_id, sequence, at_ms});
}

// Adds the sign-in a receipt describes, and may be repeated: a receipt whose record is already in
// the batch succeeds without a write. Unlike `append`, it does not merge with a preceding record
// of the same kind. The caller must hold `lock_`.
LifecycleResult<void> PendingLifecycleStore::apply_sign_in_locked(Record record,
                                                                  const domain::audit::PendingSignInReceipt& receipt) {
  if (receipt.batch_id.is_nil() || receipt.sequence < 1 || receipt.sequence > 63 || !time_ok(receipt.at_ms)) {
    return fail(LifecycleStoreError::Corrupt);
  }
  if (!record.pending) {
    // Without a batch, only a receipt that opens one can apply. A higher number belongs to a batch
    // that is no longer stored.
    if (receipt.sequence != 1) return fail(LifecycleStoreError::Changed);
    record.pending = LifecycleBatch{receipt.batch_id, {}};
  }
  auto& batch = *record.pending;
  if (batch.id != receipt.batch_id) return fail(LifecycleStoreError::Changed);
  for (const auto& existing : batch.records) {
    if (existing.sequence == receipt.sequence) {
      if (existing.kind == LifecycleKind::SignedIn && existing.at_ms == receipt.at_ms) return {};
      return fail(LifecycleStoreError::Changed);
    }
  }
  // Refuses gaps and numbers already flushed away. With 3 and 4 stored, 5 is appended, while 2 or
  // 6 gives Changed.
  if (receipt.sequence != next_sequence(batch)) return fail(LifecycleStoreError::Changed);
  batch.records.push_back(LifecycleRecord{receipt.sequence, receipt.at_ms, LifecycleKind::SignedIn});
  return write_locked(std::move(record));
}

LifecycleResult<void> PendingLifecycleStore::ensure_sign_in_receipt(
    const domain::audit::PendingSignInReceipt& receipt) {
  std::lock_guard lock(lock_);
  if (reservation_) return fail(LifecycleStoreError::Changed);
  auto record = TRY(read_locked());
  return apply_sign_in_locked(std::move(record), receipt);
}

// Moving empties the source's `store_`, which turns its destructor and its `commit` into no-ops on
// the store, so one reservation has one owner.
ReservedSignIn::ReservedSignIn(ReservedSignIn&& other) noexcept
    : store_(std::move(other.store_)), token_(other.token_), revision_(other.revision_), receipt_(other.receipt_) {}

ReservedSignIn::~ReservedSignIn() {
  if (!store_) return;
  std::lock_guard lock(store_->lock_);
  // The token is compared so that only this object's own reservation is released. `store_` is
  // destroyed after the guard, which keeps the mutex alive until it is unlocked.
  if (store_->reservation_ == token_) store_->reservation_.reset();
}

LifecycleResult<void> ReservedSignIn::commit() && {
  if (!store_) return fail(LifecycleStoreError::Changed);
  // Taking the pointer out leaves the destructor nothing to release. The local is declared before
  // the guard and so destroyed after it, which matters if this is the last reference to the store.
  auto store = std::move(store_);
  std::lock_guard lock(store->lock_);
  if (store->reservation_ != token_) return fail(LifecycleStoreError::Changed);
  // Released before the read, so a failure from here on does not leave the store blocked. The
  // commit cannot be tried again on this object; `ensure_sign_in_receipt` can still apply the same
  // receipt.
  store->reservation_.reset();
  auto record = TRY(store->read_locked());
  // This store refuses its other changes while the reservation stands, so a different revision
  // means the entry was written by some other route, such as a second store object.
  if (record.revision != revision_) return fail(LifecycleStoreError::Changed);
  return store->apply_sign_in_locked(std::move(record), receipt_);
}

}  // namespace talvorin::security::app_lock
