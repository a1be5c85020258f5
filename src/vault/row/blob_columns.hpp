// Byte columns of the media stores: binding a blob parameter and reading a blob column
// strictly (a NULL or a value of another type is a database failure; an empty blob is empty).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::row {

inline void bind_blob(Statement& stmt, int index, std::span<const std::uint8_t> bytes) {
  // A zero-length blob, never NULL, for an empty value.
  if (bytes.empty()) {
    sqlite3_bind_zeroblob(stmt.handle(), index, 0);
  } else {
    sqlite3_bind_blob64(stmt.handle(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  }
}

inline Result<std::vector<std::uint8_t>> blob(const Statement& stmt, int col) {
  if (stmt.type(col) != SQLITE_BLOB) return std::unexpected(WorkspaceError::from_database_failure());
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt.handle(), col));
  const int size = sqlite3_column_bytes(stmt.handle(), col);
  if (size <= 0 || data == nullptr) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(data, data + size);
}

}  // namespace talvorin::vault::row
