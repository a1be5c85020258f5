/*
 * Checks the window label first, then that a vault is present, then takes its read guard; the
 * first failure is returned.
 */
#include "security/workspace_gate/workspace_gate.hpp"

namespace talvorin::security::workspace_gate {

Result<WorkspaceAccess> require_workspace_window(std::string_view window_label,
                                                 const desktop::api::ManagedState& state) {
  if (window_label != "main") {
    return std::unexpected(WorkspaceError(WorkspaceErrorCode::UnauthorizedWindow,
                                          "Workspace commands are only available from the main window."));
  }
  auto vault = state.try_get<vault::Vault>();
  if (!vault) return std::unexpected(WorkspaceError::vault_locked("Open the workspace before continuing."));
  // A refused access returns its own error here; the guard then moves into shared ownership.
  auto guard = TRY(vault->try_access());
  return std::make_shared<vault::Vault::ReadGuard>(std::move(guard));
}

}  // namespace talvorin::security::workspace_gate
