/*
 * Serves the activity log as pages, as a verification result and as a CSV export. A page and an
 * export each open a deferred read transaction, run `verify_full` in it and then read records
 * through `recent`, so the rows come from the state that was verified. Inner functions report an
 * `ActivityLogFailure`; `published` turns it into the public error in the `Vault` functions at the
 * end, which run their work under the vault's connection. `record_activity` is the writing side
 * and goes through the audited transaction instead.
 */
#include "vault/audit/activity_log.hpp"

#include <unistd.h>

#include <cerrno>
#include <limits>

#include "domain/errors/activity_log_error.hpp"
#include "domain/consent/consent_record.hpp"
#include "domain/unicode_text.hpp"
#include "vault/audited_write.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::audit::activity_log {
namespace {

namespace da = domain::audit;
namespace dc = domain::consent;
using F = ActivityLogFailure;
using E = audit::AuditPersistenceError;

// Upper limit for `now_ms` in `page` and `verify`; it lies below the largest signed 64-bit value,
// so the later casts lose nothing.
constexpr std::uint64_t kLargestTimeMs = 8640000000000000;
constexpr std::size_t kExportBuffer = 64 * 1024;

// Ends a read transaction that was not committed.
class ReadTransaction {
 public:
  // A deferred transaction takes its snapshot at the first read; the statements after it see that
  // same state until the commit or rollback.
  static LogResult<ReadTransaction> begin(Connection& conn) {
    if (conn.exec("BEGIN DEFERRED") != SQLITE_OK) return std::unexpected(F::Unavailable);
    return ReadTransaction(conn);
  }
  // Clearing the source leaves one owner; otherwise the moved-from object's destructor would roll
  // back the transaction still in use.
  ReadTransaction(ReadTransaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  ReadTransaction(const ReadTransaction&) = delete;
  ~ReadTransaction() {
    if (conn_ != nullptr) conn_->rollback_if_open();
  }
  LogResult<void> commit() {
    // Ownership is given up first, so the destructor does nothing afterwards. Call this at most
    // once, and not on a moved-from object, since `conn` would then be null.
    Connection* conn = std::exchange(conn_, nullptr);
    if (conn->exec("COMMIT") != SQLITE_OK) {
      conn->rollback_if_open();
      return std::unexpected(F::Unavailable);
    }
    return {};
  }

 private:
  explicit ReadTransaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

// A looked-up cell counts only as 1..1024 bytes of valid UTF-8 that is not blank; it is kept
// as stored.
std::optional<std::string> bounded_name(const Statement& row, int column) {
  // The type is checked first because SQLite would convert a number to text on request.
  if (row.type(column) != SQLITE_TEXT) return std::nullopt;
  std::string text = row.text(column);
  // The limit counts bytes: 513 two-byte letters make 1026 and are refused. Trimming serves only
  // the blank test.
  if (text.empty() || text.size() > 1024 || !audit::valid_utf8(text) || domain::trim(text).empty()) {
    return std::nullopt;
  }
  return text;
}

// A session's consents are recorded together, one per participant and scope: each row names its
// scope and whose it is ("Recording (client) · Robin Example"), or else only the client, as a row
// whose scope or participant no longer reads.
std::optional<std::string> consent_name(const Statement& row) {
  auto client = bounded_name(row, 0);
  if (!client) return std::nullopt;
  if (row.type(1) != SQLITE_TEXT || row.type(2) != SQLITE_TEXT) return client;
  const auto scope = dc::parse_stored_scope(row.text(1));
  const auto parsed = nlohmann::json::parse(row.text(2), nullptr, false);
  if (!scope || parsed.is_discarded()) return client;
  const auto participant = dc::ConsentParticipant::from_json(parsed);
  if (!participant) return client;
  return std::string(dc::as_words(*scope)) + " (" + std::string(participant->role()) + ") \u00B7 " + *client;
}

// "Entries 41 to 43": what a lost tail took, where its record is kept.
LogResult<std::optional<std::string>> lost_entries_name(Connection& conn, const da::AuditRecord& record) {
  auto lost = audit::read_lost_tail(conn, record.sequence);
  if (!lost) return std::unexpected(F::Unavailable);
  if (!*lost) return std::nullopt;
  if ((*lost)->from == (*lost)->through) return "Entry " + std::to_string((*lost)->from);
  return "Entries " + std::to_string((*lost)->from) + " to " + std::to_string((*lost)->through);
}

// An empty result means the record has no name to show and is not a failure; an error is returned
// only when the database could not be read.
LogResult<std::optional<std::string>> object_name(Connection& conn, const da::AuditRecord& record) {
  // Handled before the object check because this name comes from the lost-tail record, not from an
  // object.
  if (record.kind == da::AuditEventKind::AuditTailLost) return lost_entries_name(conn, record);
  if (!record.object) return std::nullopt;
  const char* sql = nullptr;
  switch (da::object_kind(record.kind)) {
    case da::AuditObjectKind::Client:
      sql = "SELECT name FROM clients WHERE id=?1 AND deleted_at IS NULL";
      break;
    case da::AuditObjectKind::Session:
    // A note event's object id is looked up as a session id, so it shows the session's type and
    // client.
    case da::AuditObjectKind::Note:
      sql =
          "SELECT s.session_type,c.name FROM sessions s JOIN clients c ON c.id=s.client_id "
          "WHERE s.id=?1 AND s.deleted_at IS NULL AND c.deleted_at IS NULL";
      break;
    case da::AuditObjectKind::Consent:
      // The column order is what `consent_name` reads: client, scope, participant.
      sql =
          "SELECT c.name,r.scope,r.participant FROM consent_records r JOIN clients c ON c.id=r.client_id "
          "WHERE r.id=?1 AND c.deleted_at IS NULL";
      break;
    default:
      return std::nullopt;
  }
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(F::Unavailable);
  stmt->bind(1, record.object->to_string());
  const int rc = stmt->step();
  // No live row matches the object; its log row still appears, without a name.
  if (rc == SQLITE_DONE) return std::nullopt;
  if (rc != SQLITE_ROW) return std::unexpected(F::Unavailable);
  if (da::object_kind(record.kind) == da::AuditObjectKind::Consent) return consent_name(*stmt);
  if (sqlite3_column_count(stmt->handle()) == 1) return bounded_name(*stmt, 0);
  auto type = bounded_name(*stmt, 0);
  auto client = bounded_name(*stmt, 1);
  if (!type || !client) return std::nullopt;
  return *type + " \u00B7 " + *client;
}

LogResult<std::vector<da::AuditRecord>> recent(Connection& conn, std::optional<std::int64_t> before,
                                               std::uint16_t limit) {
  auto records = audit::list_recent(conn, before, limit);
  if (!records) return std::unexpected(from_persistence(records.error()));
  return std::move(*records);
}

// Writes through a 64 KiB buffer; the first failure sticks.
class BufferedFile {
 public:
  explicit BufferedFile(int fd) : fd_(fd) { buffer_.reserve(kExportBuffer); }

  bool write(std::string_view bytes) {
    // With 65,000 bytes held, adding 600 would pass 65,536, so the held bytes go out first. One
    // piece larger than the buffer is still appended whole. True means accepted, not yet written;
    // the caller must flush at the end.
    if (buffer_.size() + bytes.size() > kExportBuffer && !flush()) return false;
    buffer_.append(bytes);
    return true;
  }
  bool flush() {
    std::size_t done = 0;
    while (done < buffer_.size()) {
      // One call may write only part of the buffer, so the loop goes on from `done`; an
      // interrupted call is repeated.
      const ssize_t n = ::write(fd_, buffer_.data() + done, buffer_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    buffer_.clear();
    return true;
  }

 private:
  int fd_;
  std::string buffer_;
};

}  // namespace

WorkspaceError public_error(ActivityLogFailure failure) {
  switch (failure) {
    case F::InvalidPage:
      return domain::to_workspace_error(domain::ActivityLogError::InvalidPage);
    case F::Unavailable:
      return domain::to_workspace_error(domain::ActivityLogError::Unavailable);
    case F::Altered:
      return domain::to_workspace_error(domain::ActivityLogError::Altered);
    case F::NotSaved:
      return domain::to_workspace_error(domain::ActivityLogError::NotSaved);
  }
  return domain::to_workspace_error(domain::ActivityLogError::Unavailable);
}

ActivityLogFailure from_persistence(audit::AuditPersistenceError error) {
  if (error == E::Altered) return F::Altered;
  if (error == E::InvalidPage) return F::InvalidPage;
  return F::Unavailable;
}

LogResult<std::optional<std::int64_t>> parse_cursor(const std::optional<std::string>& cursor) {
  if (!cursor) return std::nullopt;
  const std::string& text = *cursor;
  // A leading zero is refused, which rules out `0` and gives each position one spelling: `41` is
  // accepted, `041` is not.
  if (text.empty() || text.size() > 19 || text.front() == '0') return std::unexpected(F::InvalidPage);
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::unexpected(F::InvalidPage);
    value = value * 10 + static_cast<std::uint64_t>(c - '0');  // 19 digits fit in 64 bits
  }
  // 19 digits can still exceed the signed range: 9223372036854775808 is refused, one less is
  // accepted.
  if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(F::InvalidPage);
  }
  return static_cast<std::int64_t>(value);
}

LogResult<dal::ActivityLogRow> display_row(Connection& conn, const da::AuditRecord& record) {
  auto name = object_name(conn, record);
  if (!name) return std::unexpected(name.error());
  return dal::ActivityLogRow::from_record(record, std::move(*name));
}

LogResult<dal::ActivityLogPage> page(Connection& conn, da::AuditAnchorStore& anchors,
                                     const std::optional<std::string>& cursor, std::uint64_t now_ms) {
  auto before = parse_cursor(cursor);
  if (!before) return std::unexpected(before.error());
  auto tx = ReadTransaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (now_ms > kLargestTimeMs) return std::unexpected(F::Unavailable);
  auto head = audit::verify_full(conn, anchors);
  if (!head) {
    const F failure = from_persistence(head.error());
    // Alteration is an answer the page can show, so it comes back as a page value; other failures
    // are returned as errors.
    if (failure != F::Altered) return std::unexpected(failure);
    if (auto done = tx->commit(); !done) return std::unexpected(done.error());
    return dal::ActivityLogPage::altered();
  }
  auto records = recent(conn, *before, static_cast<std::uint16_t>(dal::kPageSize));
  if (!records) return std::unexpected(records.error());
  dal::ActivityLogPage result;
  // A full page alone does not prove there is more. If its oldest record is 41, one record before
  // 41 is asked for, and `next_cursor` becomes `41` only if one exists. The cursor is the last
  // sequence shown, not the next one.
  if (records->size() == dal::kPageSize) {
    const auto oldest = static_cast<std::int64_t>(records->back().sequence);
    auto older = recent(conn, oldest, 1);
    if (!older) return std::unexpected(older.error());
    if (!older->empty()) result.next_cursor = std::to_string(oldest);
  }
  for (const auto& record : *records) {
    auto row = display_row(conn, record);
    if (!row) return std::unexpected(F::Unavailable);
    result.rows.push_back(std::move(*row));
  }
  if (auto done = tx->commit(); !done) return std::unexpected(done.error());
  result.verification = dal::ActivityLogVerification::verified_at(static_cast<std::int64_t>(now_ms), head->sequence);
  return result;
}

// Reports alteration as a result, as `page` does, whereas `export_csv` returns it as an error.
LogResult<dal::ActivityLogVerification> verify(Connection& conn, da::AuditAnchorStore& anchors, std::uint64_t now_ms) {
  if (now_ms > kLargestTimeMs) return std::unexpected(F::Unavailable);
  auto head = audit::verify_full(conn, anchors);
  if (!head) {
    const F failure = from_persistence(head.error());
    if (failure == F::Altered) return dal::ActivityLogVerification::altered();
    return std::unexpected(failure);
  }
  return dal::ActivityLogVerification::verified_at(static_cast<std::int64_t>(now_ms), head->sequence);
}

LogResult<void> export_csv(Connection& conn, da::AuditAnchorStore& anchors, int fd) {
  auto tx = ReadTransaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  // Verification comes before the first write, so an altered log puts nothing into the file.
  if (auto head = audit::verify_full(conn, anchors); !head) return std::unexpected(from_persistence(head.error()));
  BufferedFile file(fd);
  const auto not_saved = [&] {
    file.flush();
    return std::unexpected(F::NotSaved);
  };
  if (!file.write(dal::kCsvHeader)) return not_saved();
  // Unset for the newest page, then the oldest sequence already written. The loop relies on
  // `recent` leaving that record out; otherwise it would repeat rows and never reach an empty
  // page.
  std::optional<std::int64_t> before;
  while (true) {
    auto records = recent(conn, before, static_cast<std::uint16_t>(dal::kPageSize));
    if (!records) return std::unexpected(records.error());
    if (records->empty()) break;
    for (const auto& record : *records) {
      if (!file.write(dal::csv_line(record))) return not_saved();
    }
    before = static_cast<std::int64_t>(records->back().sequence);
  }
  // The last rows are still in the buffer; without this flush they would be missing from the file.
  if (!file.flush()) return std::unexpected(F::NotSaved);
  return tx->commit();
}

}  // namespace talvorin::vault::audit::activity_log

namespace talvorin::vault::audit::activity_log {

namespace {

template <class T>
Result<T> published(LogResult<T> result) {
  if (!result) return std::unexpected(public_error(result.error()));
  // A void result has no value to move out, so it needs its own branch.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace

Status record_activity(Vault& vault, const domain::audit::AuditEvent& event) {
  return with_audited_transaction(vault, [&](Connection& tx, domain::audit::AuditHead& head) -> Status {
    auto appended = audit::append(tx, head, event);
    if (!appended) return std::unexpected(audit::to_workspace_error(appended.error()));
    // `head` belongs to the surrounding transaction and must stand at the new event before this
    // returns.
    head = *appended;
    return {};
  });
}

Result<dal::ActivityLogPage> activity_log_page(Vault& vault, domain::audit::AuditAnchorStore& anchors,
                                               const std::optional<std::string>& cursor, std::uint64_t now_ms) {
  return vault.with_connection([&](Connection& db) { return published(page(db, anchors, cursor, now_ms)); });
}

Result<dal::ActivityLogVerification> verify_activity_log(Vault& vault, domain::audit::AuditAnchorStore& anchors,
                                                         std::uint64_t now_ms) {
  return vault.with_connection([&](Connection& db) { return published(verify(db, anchors, now_ms)); });
}

Status export_activity_log(Vault& vault, domain::audit::AuditAnchorStore& anchors, int fd) {
  // The connection stays held for the whole export, including the writes to `fd`, which is not
  // closed here.
  return vault.with_connection([&](Connection& db) { return published(export_csv(db, anchors, fd)); });
}

}  // namespace talvorin::vault::audit::activity_log
