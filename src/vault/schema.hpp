// Schema version 28 of the workspace database: created once, in one transaction, when a
// workspace is first opened, and never migrated. Functions take a connection the caller
// holds under the vault's locks.
#pragma once

#include <string_view>

#include "ipc/workspace_error.hpp"
#include "vault/database.hpp"
#include "vault/vault_owner.hpp"

namespace talvorin::vault::schema {

inline constexpr int kVersion = 28;
inline constexpr std::string_view kVersionText = "28";

// True when schema 28 exists and belongs to `owner`; false when the database holds no table.
Result<bool> is_initialized(Connection& connection, const VaultOwner& owner);
// Creates the whole schema with its owner rows, or nothing.
Status initialize(Connection& connection, const VaultOwner& owner);

WorkspaceError version_mismatch(std::string_view found);

}  // namespace talvorin::vault::schema
