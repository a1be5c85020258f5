// Strict column reads for the clinical stores: a NULL where a value is required or a value of
// the wrong type is a database failure, never a silent default.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/base/try.hpp"
#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::row {

inline Result<std::string> text(const Statement& stmt, int col) {
  if (stmt.type(col) != SQLITE_TEXT) return std::unexpected(WorkspaceError::from_database_failure());
  return stmt.text(col);
}

inline Result<std::optional<std::string>> optional_text(const Statement& stmt, int col) {
  if (stmt.is_null(col)) return std::optional<std::string>{};
  return TRY(text(stmt, col));
}

inline Result<std::int64_t> integer(const Statement& stmt, int col) {
  if (stmt.type(col) != SQLITE_INTEGER) return std::unexpected(WorkspaceError::from_database_failure());
  return stmt.integer(col);
}

inline Result<std::optional<std::int64_t>> optional_integer(const Statement& stmt, int col) {
  if (stmt.is_null(col)) return std::optional<std::int64_t>{};
  return TRY(integer(stmt, col));
}

inline Result<std::uint32_t> unsigned32(const Statement& stmt, int col) {
  const auto value = TRY(integer(stmt, col));
  if (value < 0 || value > static_cast<std::int64_t>(UINT32_MAX))
    return std::unexpected(WorkspaceError::from_database_failure());
  return static_cast<std::uint32_t>(value);
}

inline Result<bool> boolean(const Statement& stmt, int col) {
  const auto value = TRY(integer(stmt, col));
  if (value != 0 && value != 1) return std::unexpected(WorkspaceError::from_database_failure());
  return value == 1;
}

}  // namespace talvorin::vault::row
