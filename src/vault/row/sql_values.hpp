// Binding and strict reading of the value kinds the transcript and mood tables hold beside
// text and integers: reals, optional reals and blobs. A wrong stored type is a database
// failure, never a silent default.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "core/base/try.hpp"
#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::row::sql {

inline void bind_real(Statement& stmt, int index, double value) { sqlite3_bind_double(stmt.handle(), index, value); }

inline void bind_optional_real(Statement& stmt, int index, const std::optional<double>& value) {
  if (value) {
    bind_real(stmt, index, *value);
  } else {
    stmt.bind_null(index);
  }
}

inline void bind_blob(Statement& stmt, int index, std::span<const std::uint8_t> bytes) {
  sqlite3_bind_blob64(stmt.handle(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
}

// Clears the bindings and the step state so that one prepared statement serves every row.
inline void reuse(Statement& stmt) {
  sqlite3_reset(stmt.handle());
  sqlite3_clear_bindings(stmt.handle());
}

// REAL columns: an integral value stored in one reads as an integer.
inline Result<double> real(const Statement& stmt, int col) {
  const int type = stmt.type(col);
  if (type != SQLITE_FLOAT && type != SQLITE_INTEGER) return std::unexpected(WorkspaceError::from_database_failure());
  return sqlite3_column_double(stmt.handle(), col);
}

inline Result<std::vector<std::uint8_t>> blob(const Statement& stmt, int col) {
  if (stmt.type(col) != SQLITE_BLOB) return std::unexpected(WorkspaceError::from_database_failure());
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.handle(), col));
  const int size = sqlite3_column_bytes(stmt.handle(), col);
  return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace talvorin::vault::row::sql
