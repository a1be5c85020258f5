// The main-window gate every workspace command passes first: only the "main" window may run
// workspace commands, and each command holds a share of the vault's access gate for the
// whole of its work. Never waits; callable from any thread.
#pragma once

#include <memory>
#include <string_view>

#include "desktop/api/managed_state.hpp"
#include "core/ipc/workspace_error.hpp"
#include "vault/vault.hpp"

namespace talvorin::security::workspace_gate {

// A reference-counted holder of one read guard; the guard goes when the last holder does.
using WorkspaceAccess = std::shared_ptr<vault::Vault::ReadGuard>;

Result<WorkspaceAccess> require_workspace_window(std::string_view window_label,
                                                 const desktop::api::ManagedState& state);

}  // namespace talvorin::security::workspace_gate
