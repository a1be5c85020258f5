// The SQLCipher connection and prepared statements, as thin owners of the C handles.
// A Connection is opened without SQLite's own mutex: it is used by one thread at a time,
// under the vault's connection-state lock.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::vault {

class Statement;

// Counts the SQLite calls on this thread that failed for want of space (SQLITE_FULL, or an I/O
// error whose system error is ENOSPC). Work that fails compares the count with the one it took
// when it began, so it can tell a full disk from any other failure; the count is per thread
// because a connection is used by one thread at a time.
std::uint64_t no_space_failures_on_this_thread();
// Counts `rc` when it is a failure for want of space on `db`.
void note_database_result(sqlite3* db, int rc);

// Whether a SQLite call on this thread failed for want of space since the watch was made.
class NoSpaceWatch {
 public:
  bool seen() const { return no_space_failures_on_this_thread() != start_; }

 private:
  std::uint64_t start_ = no_space_failures_on_this_thread();
};

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }
  // Runs one or more statements; the SQLite result code.
  int exec(std::string_view sql);
  // The generic conversion of a database failure.
  Status exec_or_error(std::string_view sql);
  std::optional<Statement> prepare(std::string_view sql, int* rc = nullptr);
  Result<Statement> prepare_or_error(std::string_view sql);
  bool autocommit() const { return sqlite3_get_autocommit(db_) != 0; }
  // Rolls back when a transaction is open; its own failure is ignored.
  void rollback_if_open();
  std::int64_t changes() const { return sqlite3_changes64(db_); }

  // Keeps an object alive for as long as the connection (closures of hooks).
  void keep_alive(std::shared_ptr<void> object) { kept_.push_back(std::move(object)); }

 private:
  sqlite3* db_;
  std::vector<std::shared_ptr<void>> kept_;
};

class Statement {
 public:
  explicit Statement(sqlite3_stmt* stmt) : stmt_(stmt) {}
  Statement(Statement&& other) noexcept : stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&&) = delete;
  ~Statement() { sqlite3_finalize(stmt_); }

  Statement& bind(int index, std::string_view text);
  // Binds without a copy, so a key literal never lands in the library's heap (freed there, it
  // would stay readable). The bytes must outlive the statement or its next binding.
  Statement& bind_borrowed(int index, std::string_view text);
  Statement& bind(int index, std::int64_t value);
  Statement& bind_null(int index);
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int step() {
    const int rc = sqlite3_step(stmt_);
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) note_database_result(sqlite3_db_handle(stmt_), rc);
    return rc;
  }
  // One step that must produce SQLITE_DONE.
  Status run();
  // The next row, none when done, or the generic error.
  Result<bool> next_row();

  bool is_null(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
  int type(int col) const { return sqlite3_column_type(stmt_, col); }
  std::int64_t integer(int col) const { return sqlite3_column_int64(stmt_, col); }
  std::string text(int col) const;
  sqlite3_stmt* handle() const { return stmt_; }

 private:
  sqlite3_stmt* stmt_;
};

}  // namespace talvorin::vault
