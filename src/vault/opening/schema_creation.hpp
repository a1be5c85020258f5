// Creating the workspace schema: every store's `initialize` (declared in its store's header) in its order,
// with the schema's own rows, in one transaction. Above every store, so the root needs none of them.
#pragma once

#include "core/ipc/workspace_error.hpp"
#include "vault/database.hpp"
#include "vault/vault_owner.hpp"

namespace talvorin::vault::opening {

// Creates the whole schema with its owner rows, or nothing; nothing when it exists for `owner`.
Status initialize(Connection& connection, const VaultOwner& owner);

}  // namespace talvorin::vault::opening
