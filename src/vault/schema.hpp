// Schema version 28 of the workspace database: created once, in one transaction, when a
// workspace is first opened, and never migrated. Functions take a connection the caller
// holds under the vault's locks.
//
// Each table lives with its store: the store's `initialize` (declared in the store's header,
// defined beside its operations) creates its tables, indexes and triggers, and
// `opening::initialize` (opening/schema_creation.hpp) calls every store's in order. Adding a table:
// CONTRIBUTING.md's "A vault table" (the one copy; open_schema_test.cpp checks its steps).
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
