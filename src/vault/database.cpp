/*
 * Runs SQLite calls and turns their failures into result codes, empty optionals or WorkspaceError
 * values. Failing calls to exec(), prepare() and step() also pass through note_database_result(),
 * which raises a per-thread count when the disk was full.
 */
#include "vault/database.hpp"

#include <cerrno>

namespace talvorin::vault {
namespace {

thread_local std::uint64_t no_space_failures = 0;

}  // namespace

std::uint64_t no_space_failures_on_this_thread() { return no_space_failures; }

void note_database_result(sqlite3* db, int rc) {
  // Extended codes keep the primary code in the low byte: 778, a failed write, gives 10, which is
  // SQLITE_IOERR.
  const int primary = rc & 0xFF;
  if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && db != nullptr && sqlite3_system_errno(db) == ENOSPC))
    ++no_space_failures;
}

// The v2 close accepts statements that are still open and frees the connection once the last of
// them is finalized.
Connection::~Connection() { sqlite3_close_v2(db_); }

int Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) note_database_result(db_, rc);
  return rc;
}

Status Connection::exec_or_error(std::string_view sql) {
  if (exec(sql) != SQLITE_OK) return std::unexpected(WorkspaceError::from_database_failure());
  return {};
}

std::optional<Statement> Connection::prepare(std::string_view sql, int* rc) {
  sqlite3_stmt* stmt = nullptr;
  const int result = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != nullptr) *rc = result;
  if (result != SQLITE_OK) note_database_result(db_, result);
  // Empty or comment-only SQL succeeds without producing a statement, so the result can be empty
  // while *rc is SQLITE_OK.
  if (result != SQLITE_OK || stmt == nullptr) {
    sqlite3_finalize(stmt);
    return std::nullopt;
  }
  return Statement(stmt);
}

Result<Statement> Connection::prepare_or_error(std::string_view sql) {
  auto stmt = prepare(sql);
  if (!stmt) return std::unexpected(WorkspaceError::from_database_failure());
  return std::move(*stmt);
}

void Connection::rollback_if_open() {
  // SQLite may already have rolled back by itself after an error such as a full disk, and a second
  // ROLLBACK would fail.
  if (!autocommit()) exec("ROLLBACK");
}

Statement& Statement::bind(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind_borrowed(int index, std::string_view text) {
  sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_STATIC, SQLITE_UTF8);
  return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
  sqlite3_bind_int64(stmt_, index, value);
  return *this;
}

Statement& Statement::bind_null(int index) {
  sqlite3_bind_null(stmt_, index);
  return *this;
}

Status Statement::run() {
  if (step() != SQLITE_DONE) return std::unexpected(WorkspaceError::from_database_failure());
  return {};
}

Result<bool> Statement::next_row() {
  const int rc = step();
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(WorkspaceError::from_database_failure());
}

std::string Statement::text(int col) const {
  const auto* bytes = sqlite3_column_text(stmt_, col);
  if (bytes == nullptr) return {};
  // The length is asked for after the text, because fetching the text may convert the value; using
  // it also keeps embedded zero bytes.
  return std::string(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)));
}

}  // namespace talvorin::vault
