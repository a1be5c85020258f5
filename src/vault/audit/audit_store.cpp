/*
 * Stores the activity log as rows of a SQLite table, each sealed with a secret key to the one
 * before, and keeps the table in step with an anchor held in a separate store. A write appends a
 * row inside the caller's open transaction, and the commit is then framed by two anchor updates,
 * so an interrupted write can be recognised at the next open. Reading checks the shape of a row,
 * verification replays the chain from its first row, and a full verification also compares the
 * resulting head with the anchor. Failures travel as one error enum, which a table here turns into
 * log names and user sentences.
 */
#include "vault/audit/audit_store.hpp"

#include <openssl/rand.h>

#include <array>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/hex.hpp"
#include "core/base/try.hpp"

namespace talvorin::vault::audit {

namespace schema {
// The `audit::` qualifier matters: an unqualified call would find this function itself. The
// detailed error is dropped for the vault's general database failure.
Status initialize(Connection& connection) {
  if (!audit::initialize(connection)) return std::unexpected(WorkspaceError::from_database_failure());
  return {};
}
}  // namespace schema

namespace da = domain::audit;
using E = AuditPersistenceError;

// Decodes each sequence by hand: the lead byte gives the number of continuation bytes, and the
// code point is rebuilt to check its range. Empty text passes, so callers check for emptiness or
// an exact length themselves.
bool valid_utf8(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t cp = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // `i + extra` is the index of the last continuation byte and must lie inside the text. For the
    // two bytes E2 82, `extra` is 2 and 0 + 2 >= 2 refuses them before the loop could read past
    // the end.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Refuses code points written in more bytes than they need, surrogates, and values past
    // U+10FFFF. C0 AF, for example, decodes to 0x2F, which is below 0x80 and so had to be a single
    // byte.
    if ((extra == 1 && cp < 0x80) || (extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += extra + 1;
  }
  return true;
}

namespace {

// The column order is a contract with `read_record`, which reads by index 0 to 6. The trailing
// space lets callers append their FROM clause directly.
constexpr std::string_view kColumns = "SELECT seq, at, kind, object_kind, object_id, prev_hash, hash ";

struct SentenceRow {
  E error;
  platform::log::Token name;
  std::string_view sentence;
};

constexpr std::array<SentenceRow, 9> kSentences{{
    {E::Storage, "Storage", "The activity log could not be read or saved."},
    {E::Altered, "Altered", "This activity log has been altered."},
    {E::KeyUnavailable, "KeyUnavailable", "The activity log key is unavailable."},
    {E::AnchorMissing, "AnchorMissing", "The activity log anchor is missing."},
    {E::AnchorUnavailable, "AnchorUnavailable", "The activity log anchor is unavailable."},
    {E::AnchorChanged, "AnchorChanged", "The activity log anchor changed. Open the workspace again."},
    {E::UncertainCommit, "UncertainCommit", "The activity log needs authenticated recovery."},
    {E::CommittedButAnchorUnavailable, "CommittedButAnchorUnavailable",
     "The action was saved, but its activity log needs verification."},
    {E::InvalidPage, "InvalidPage", "Choose an available activity log page."},
}};

// An error without a row of its own gets the first one, so the general Storage sentence has to
// stay at the top of the table.
const SentenceRow& row_of(E error) {
  for (const auto& row : kSentences)
    if (row.error == error) return row;
  return kSentences[0];
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A TEXT cell of 1..max bytes of valid UTF-8; a missing column is a storage failure.
AuditResult<std::string> text_cell(const Statement& row, int column, std::size_t max) {
  if (column >= sqlite3_column_count(row.handle())) return std::unexpected(E::Storage);
  if (row.type(column) != SQLITE_TEXT) return std::unexpected(E::Altered);
  std::string text = row.text(column);
  if (text.empty() || text.size() > max || !valid_utf8(text)) return std::unexpected(E::Altered);
  return text;
}

// SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so `hash` need not outlive the
// bind.
AuditResult<void> bind_blob(Statement& stmt, int index, const da::AuditHash& hash) {
  if (sqlite3_bind_blob(stmt.handle(), index, hash.data(), static_cast<int>(hash.size()), SQLITE_TRANSIENT) !=
      SQLITE_OK)
    return std::unexpected(E::Storage);
  return {};
}

// Keeps two cases apart: a store that could not be read reports its own error, while one that was
// read but holds nothing is AnchorMissing.
AuditResult<da::AuditAnchor> load_required(AuditAnchorStore& anchors) {
  auto loaded = anchors.load();
  if (!loaded) return std::unexpected(from_anchor_error(loaded.error()));
  if (!*loaded) return std::unexpected(E::AnchorMissing);
  return **loaded;
}

// A head equal to the pending anchor's previous head means the commit never reached the database.
// It keeps its own error because `open_after_authentication` closes that case by appending a
// recovery event, whereas Altered leads it to look for a lost tail.
E from_reconcile(da::ReconcileRefusal refusal) {
  return refusal == da::ReconcileRefusal::HeadEqualsPrevious ? E::UncertainCommit : E::Altered;
}

}  // namespace

std::string_view sentence(AuditPersistenceError error) { return row_of(error).sentence; }
std::string_view debug_name(AuditPersistenceError error) { return log_name(error).view(); }
platform::log::Token log_name(AuditPersistenceError error) { return row_of(error).name; }

// All audit errors share one workspace code; only the sentence tells them apart for the user.
WorkspaceError to_workspace_error(AuditPersistenceError error) {
  return WorkspaceError(WorkspaceErrorCode::VaultUnreadable, std::string(sentence(error)));
}

AuditPersistenceError from_anchor_error(da::AuditAnchorError error) {
  switch (error) {
    case da::AuditAnchorError::Unavailable:
      return E::AnchorUnavailable;
    case da::AuditAnchorError::Changed:
      return E::AnchorChanged;
    case da::AuditAnchorError::Invalid:
      return E::Altered;
  }
  return E::Altered;
}

// Needs the `meta` table to exist already and fails if `audit_events` does. It opens no
// transaction, so the table and its key are created as a unit only within one the caller holds.
AuditResult<void> initialize(Connection& conn) {
  if (conn.exec("CREATE TABLE audit_events ("
                "seq INTEGER PRIMARY KEY CHECK(seq > 0), "
                "at INTEGER NOT NULL CHECK(at >= 0), "
                "kind TEXT NOT NULL CHECK(length(kind) BETWEEN 1 AND 64), "
                "object_kind TEXT NOT NULL CHECK(length(object_kind) BETWEEN 1 AND 24), "
                "object_id TEXT CHECK(object_id IS NULL OR length(object_id) = 36), "
                "prev_hash BLOB NOT NULL CHECK(length(prev_hash) = 32), "
                "hash BLOB NOT NULL CHECK(length(hash) = 32))") != SQLITE_OK)
    return std::unexpected(E::Storage);
  // The key is stored as hex text, two characters per byte, which is the form `read_key` parses.
  core::secret::SecretBytes key(da::kAuditKeySize);
  if (RAND_bytes(key.data(), static_cast<int>(key.size())) != 1) return std::unexpected(E::Storage);
  std::string text = core::base::lower_hex(std::span(key.data(), key.size()));
  auto stmt = conn.prepare("INSERT INTO meta(key,value) VALUES(?1,?2)");
  bool ok = false;
  if (stmt) {
    stmt->bind(1, kAuditKeyName).bind(2, text);
    ok = stmt->step() == SQLITE_DONE;
    // Clearing the bindings makes the statement let go of the key text; the local copy is wiped
    // just below. Failures only set `ok`, so the wipe is reached on every path from here.
    sqlite3_clear_bindings(stmt->handle());
  }
  core::secret::wipe(text);
  if (!ok) return std::unexpected(E::Storage);
  return {};
}

AuditResult<core::secret::SecretBytes> read_key(Connection& conn) {
  // A value of another length comes back as NULL, so an oversized one is never copied into a
  // string and fails the type check instead.
  auto stmt = conn.prepare("SELECT CASE WHEN length(value)=64 THEN value ELSE NULL END FROM meta WHERE key=?1");
  if (!stmt) return std::unexpected(E::KeyUnavailable);
  stmt->bind(1, kAuditKeyName);
  if (stmt->step() != SQLITE_ROW || stmt->type(0) != SQLITE_TEXT) return std::unexpected(E::KeyUnavailable);
  std::string text = stmt->text(0);
  core::secret::SecretBytes key(da::kAuditKeySize);
  // SQL `length` counts characters of text, not bytes, so the byte size is checked again before
  // indexing.
  bool ok = text.size() == 2 * da::kAuditKeySize;
  // Two digits make one byte: "a3" gives high 10 and low 3, so (10 << 4) | 3 = 0xA3. A bad digit
  // ends the loop through `ok` rather than returning, so that the text is still wiped.
  for (std::size_t i = 0; ok && i < key.size(); ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      ok = false;
    } else {
      key.data()[i] = static_cast<std::uint8_t>((high << 4) | low);
    }
  }
  core::secret::wipe(text);
  if (!ok) return std::unexpected(E::KeyUnavailable);
  return key;
}

// A missing column is a fault of the query and reports Storage; a wrong type or size is a fault of
// the data and reports Altered.
AuditResult<da::AuditHash> hash_cell(const Statement& row, int column) {
  if (column >= sqlite3_column_count(row.handle())) return std::unexpected(E::Storage);
  if (row.type(column) != SQLITE_BLOB) return std::unexpected(E::Altered);
  const void* bytes = sqlite3_column_blob(row.handle(), column);
  const int size = sqlite3_column_bytes(row.handle(), column);
  da::AuditHash hash{};
  if (size != static_cast<int>(hash.size()) || bytes == nullptr) return std::unexpected(E::Altered);
  // Copied out because SQLite's pointer is valid only until the statement steps again or is
  // finalized.
  std::memcpy(hash.data(), bytes, hash.size());
  return hash;
}

// Expects a row selected with `kColumns`. It repeats the limits of the table's CHECK constraints
// instead of relying on them, and tests only the form of a record: whether its hash fits the chain
// is left to the verifier in `verify_chain`.
AuditResult<AuditRecord> read_record(const Statement& row) {
  AuditRecord record;
  if (row.type(0) != SQLITE_INTEGER || row.integer(0) <= 0) return std::unexpected(E::Altered);
  record.sequence = static_cast<std::uint64_t>(row.integer(0));
  const std::string kind_name = TRY(text_cell(row, 2, 64));
  const auto kind = da::parse_stored_event_kind(kind_name);
  if (!kind) return std::unexpected(E::Altered);
  record.kind = *kind;
  const std::string object_kind = TRY(text_cell(row, 3, 24));
  // The object kind follows from the event kind, and `append` writes it by the same derivation, so
  // a mismatch means the row is not one it wrote.
  if (object_kind != da::as_str(da::object_kind(*kind))) return std::unexpected(E::Altered);
  if (4 >= sqlite3_column_count(row.handle())) return std::unexpected(E::Storage);
  const int object_type = row.type(4);
  if (object_type == SQLITE_TEXT) {
    const std::string text = row.text(4);
    if (text.size() != 36 || !valid_utf8(text)) return std::unexpected(E::Altered);
    const auto uuid = domain::Uuid::parse(text);
    // Text that parses but is not spelled as `to_string` writes it is refused, so an object has a
    // single stored form.
    if (!uuid || uuid->to_string() != text) return std::unexpected(E::Altered);
    record.object = *uuid;
  } else if (object_type != SQLITE_NULL) {
    return std::unexpected(E::Altered);
  }
  if (row.type(1) != SQLITE_INTEGER || row.integer(1) < 0) return std::unexpected(E::Altered);
  record.at = row.integer(1);
  if (!record.event().is_well_formed()) return std::unexpected(E::Altered);
  record.prev_hash = TRY(hash_cell(row, 5));
  record.hash = TRY(hash_cell(row, 6));
  return record;
}

// Reads just the newest row, which keeps the check before each write cheap; it says nothing about
// the rows below. An empty table is the empty head, not an error.
AuditResult<AuditHead> read_head(Connection& conn) {
  auto stmt = conn.prepare(std::string(kColumns) + "FROM audit_events ORDER BY seq DESC LIMIT 1");
  if (!stmt) return std::unexpected(E::Storage);
  const int rc = stmt->step();
  if (rc == SQLITE_DONE) return AuditHead::empty();
  if (rc != SQLITE_ROW) return std::unexpected(E::Storage);
  const AuditRecord record = TRY(read_record(*stmt));
  return record.head();
}

// Neither commits nor touches the anchor: the caller must hold a transaction and finish it with
// the returned head.
AuditResult<AuditHead> append(Connection& tx, const AuditHead& expected, const AuditEvent& event) {
  // The new row is sealed onto `expected`, so that must still be the newest row; otherwise the
  // insert would break the chain.
  const AuditHead stored = TRY(read_head(tx));
  if (stored != expected) return std::unexpected(E::Altered);
  const core::secret::SecretBytes key = TRY(read_key(tx));
  const auto sealed = da::seal_event(key.span(), expected, event);
  if (!sealed) return std::unexpected(E::Altered);
  auto stmt = tx.prepare(
      "INSERT INTO audit_events(seq,at,kind,object_kind,object_id,prev_hash,hash) VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!stmt) return std::unexpected(E::Storage);
  stmt->bind(1, static_cast<std::int64_t>(sealed->sequence))
      .bind(2, sealed->at)
      .bind(3, da::as_str(sealed->kind))
      .bind(4, da::as_str(da::object_kind(sealed->kind)));
  if (sealed->object) {
    stmt->bind(5, sealed->object->to_string());
  } else {
    stmt->bind_null(5);
  }
  TRY_VOID(bind_blob(*stmt, 6, sealed->prev_hash));
  TRY_VOID(bind_blob(*stmt, 7, sealed->hash));
  if (stmt->step() != SQLITE_DONE) return std::unexpected(E::Storage);
  return sealed->head();
}

// Replays the rows in ascending order, one at a time, and returns the last head reached. A chain
// whose newest rows are gone still verifies, merely with an earlier head; noticing that takes the
// anchor, as in `verify_full`.
AuditResult<AuditHead> verify_chain(Connection& conn) {
  // Declared before the verifier, which is built on a view of it, so the key is destroyed after
  // it.
  const core::secret::SecretBytes key = TRY(read_key(conn));
  da::AuditVerifier verifier(key.span());
  auto stmt = conn.prepare(std::string(kColumns) + "FROM audit_events ORDER BY seq");
  if (!stmt) return std::unexpected(E::Storage);
  while (true) {
    const int rc = stmt->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(E::Storage);
    const AuditRecord record = TRY(read_record(*stmt));
    if (!verifier.push(record)) return std::unexpected(E::Altered);
  }
  return verifier.last();
}

// Can write to the anchor store as well as read it. With a pending anchor from 4 to 5, a table
// ending at 5 has its anchor rewritten as committed at 5, while one ending at 4 reports
// UncertainCommit.
AuditResult<AuditHead> verify_full(Connection& conn, AuditAnchorStore& anchors) {
  const AuditHead head = TRY(verify_chain(conn));
  const AuditAnchor anchor = TRY(load_required(anchors));
  const auto reconciled = da::reconcile_anchor(anchor, head);
  if (!reconciled) return std::unexpected(from_reconcile(reconciled.error()));
  const AuditAnchor committed = AuditAnchor::committed(head);
  if (anchor == committed) return head;
  // The commit landed but its last anchor update was lost: finish it now.
  if (auto stored = anchors.compare_and_store(anchor, committed); !stored)
    return std::unexpected(from_anchor_error(stored.error()));
  return head;
}

// `before` is exclusive. With rows 1 to 5, a limit of 2 and `before` 4 give 3 and 2; passing 2
// next gives 1. The chain is not verified here, so callers do that first.
AuditResult<std::vector<AuditRecord>> list_recent(Connection& conn, std::optional<std::int64_t> before,
                                                  std::uint16_t limit) {
  if (limit < 1 || limit > kMaxPage || (before && *before < 1)) return std::unexpected(E::InvalidPage);
  auto stmt = conn.prepare(std::string(kColumns) +
                           "FROM audit_events WHERE (?1 IS NULL OR seq < ?1) ORDER BY seq DESC LIMIT ?2");
  if (!stmt) return std::unexpected(E::Storage);
  if (before) {
    stmt->bind(1, *before);
  } else {
    stmt->bind_null(1);
  }
  stmt->bind(2, static_cast<std::int64_t>(limit));
  std::vector<AuditRecord> records;
  while (true) {
    const int rc = stmt->step();
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) return std::unexpected(E::Storage);
    records.push_back(TRY(read_record(*stmt)));
  }
  return records;
}

// Expects the events up to `next` to be appended in the open transaction already. The lambda
// gathers the checks so that any refusal goes through one rollback, with the anchor still
// untouched.
AuditResult<void> commit_with_anchor(Connection& tx, const AuditHead& previous, const AuditHead& next,
                                     AuditAnchorStore& anchors) {
  auto checked = [&]() -> AuditResult<AuditAnchor> {
    const AuditHead stored = TRY(read_head(tx));
    if (stored != next) return std::unexpected(E::Altered);
    const AuditAnchor anchor = TRY(load_required(anchors));
    // `next` may be more than one ahead of `previous`, since one transaction can append several
    // events.
    if (!previous.validate() || next.sequence < 1 || next.sequence <= previous.sequence)
      return std::unexpected(E::Altered);
    // A pending anchor belongs to an earlier commit that is still unsettled; overwriting it would
    // lose the record needed to settle it.
    if (std::holds_alternative<da::PendingAnchor>(anchor.state)) return std::unexpected(E::UncertainCommit);
    if (anchor != AuditAnchor::committed(previous)) return std::unexpected(E::Altered);
    return anchor;
  }();
  if (!checked) {
    tx.rollback_if_open();
    return std::unexpected(checked.error());
  }
  return finish_prepared_commit(tx, anchors, *checked, AuditAnchor::pending(previous, next), next);
}

// The order is pending anchor, COMMIT, committed anchor. A stop before COMMIT leaves the table at
// the pending anchor's previous head, a stop after it leaves the table at `next`, and the pending
// anchor names both, so the next open can tell which happened. Were the anchor written only after
// COMMIT, a stop in between would leave a table that its anchor does not know.
AuditResult<void> finish_prepared_commit(Connection& tx, AuditAnchorStore& anchors,
                                         const std::optional<AuditAnchor>& expected, const AuditAnchor& pending,
                                         const AuditHead& next) {
  if (auto stored = anchors.compare_and_store(expected, pending); !stored) {
    tx.rollback_if_open();
    return std::unexpected(from_anchor_error(stored.error()));
  }
  // The anchor stays pending after a failed COMMIT, so the outcome is reported as uncertain and
  // settled by a later open.
  if (tx.exec("COMMIT") != SQLITE_OK) {
    tx.rollback_if_open();
    return std::unexpected(E::UncertainCommit);
  }
  // The transaction is already durable here, so nothing is rolled back, and the separate error
  // tells the caller that the action itself was saved.
  if (!anchors.compare_and_store(pending, AuditAnchor::committed(next)))
    return std::unexpected(E::CommittedButAnchorUnavailable);
  return {};
}

// Belongs in the transaction that appends the loss event, whose sequence ends the key, so that
// both land together. If the table ends at 6 and the anchor stands for 9, the stored range is 7
// through 9, both ends included.
AuditResult<void> store_lost_tail(Connection& tx, std::uint64_t event_sequence, const LostTail& lost) {
  nlohmann::ordered_json value;
  value["lostFrom"] = lost.from;
  value["lostThrough"] = lost.through;
  auto stmt =
      tx.prepare("INSERT INTO meta(key,value) VALUES(?1,?2) ON CONFLICT(key) DO UPDATE SET value=excluded.value");
  if (!stmt) return std::unexpected(E::Storage);
  stmt->bind(1, std::string(kLostTailKeyPrefix) + std::to_string(event_sequence)).bind(2, value.dump());
  if (stmt->step() != SQLITE_DONE) return std::unexpected(E::Storage);
  return {};
}

// A note that is absent or malformed reads as none, and only a failing query is an error, so a
// damaged note does not by itself make this read fail.
AuditResult<std::optional<LostTail>> read_lost_tail(Connection& conn, std::uint64_t event_sequence) {
  auto stmt = conn.prepare("SELECT CASE WHEN length(value)<=256 THEN value ELSE NULL END FROM meta WHERE key=?1");
  if (!stmt) return std::unexpected(E::Storage);
  stmt->bind(1, std::string(kLostTailKeyPrefix) + std::to_string(event_sequence));
  const int rc = stmt->step();
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(E::Storage);
  if (sqlite3_column_type(stmt->handle(), 0) != SQLITE_TEXT) return std::nullopt;
  // With exceptions turned off, bad JSON yields a discarded value, which the object test below
  // refuses.
  const auto parsed = nlohmann::json::parse(stmt->text(0), nullptr, false);
  if (!parsed.is_object() || parsed.size() != 2) return std::nullopt;
  const auto from = parsed.find("lostFrom");
  const auto through = parsed.find("lostThrough");
  // Requiring unsigned numbers excludes negatives and fractions, so the conversions below cannot
  // change a value.
  if (from == parsed.end() || through == parsed.end() || !from->is_number_unsigned() || !through->is_number_unsigned())
    return std::nullopt;
  LostTail lost{from->get<std::uint64_t>(), through->get<std::uint64_t>()};
  if (lost.from < 1 || lost.from > lost.through) return std::nullopt;
  return lost;
}

}  // namespace talvorin::vault::audit
