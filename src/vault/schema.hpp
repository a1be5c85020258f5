// Schema version 28 of the workspace database: created once, in one transaction, when a
// workspace is first opened, and never migrated. Functions take a connection the caller
// holds under the vault's locks.
//
// Each table lives with its store: the store's `initialize` (declared in store_schemas.hpp,
// defined beside its operations) creates its tables, indexes and triggers, and
// `opening::initialize` (opening/schema_creation.hpp) calls every store's in order. Adding a table:
//   1. its CREATE statements in its store's `initialize` (a new store: a new `initialize` in
//      store_schemas.hpp, called from `create_all` in opening/schema_creation.cpp, after the
//      tables its foreign keys and triggers name);
//   2. its operations as free functions of the store taking `Vault&`, each body inside
//      `vault.with_connection` or `with_write_connection` (audited writes: audited_write.hpp);
//   3. a new table is a new workspace format: `kVersion` (workspaces are never migrated);
//   4. tests in tests/vault/ (open_schema_test.cpp checks the tables exist).
#pragma once

#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"
#include "vault/vault_owner.hpp"

namespace talvorin::vault {

inline constexpr int kVersion = 28;
inline constexpr std::string_view kVersionText = "28";

// True when schema 28 exists and belongs to `owner`; false when the database holds no table.
Result<bool> is_initialized(Connection& connection, const VaultOwner& owner);
WorkspaceError version_mismatch(std::string_view found);

}  // namespace talvorin::vault
