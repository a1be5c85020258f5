// Brings the vault from Locked or Failed to Open for the signed-in owner, or re-reads an open
// one: key provisioning, the read-only probe, the keyed open, schema check and creation, the
// activity-log admission, the repairs of interrupted work and the ready snapshot. Failures of
// the workspace itself are kept in the Failed state and reported in the snapshot's status.
#pragma once

#include <optional>

#include "domain/audit.hpp"
#include "domain/workspace.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault {

// The client list and the sessions of the snapshot belong to their own stores; this is the
// status and the settings the open itself produces.
struct VaultSnapshot {
  VaultStatus status;
  std::optional<domain::workspace::WorkspaceSettings> settings;
};

inline constexpr int kSchemaVersion = 28;

Result<VaultSnapshot> open_snapshot(Vault& vault, const VaultOwner& owner, bool retry, bool after_authentication,
                                    const std::optional<domain::audit::AuditEvent>& recovery);

}  // namespace talvorin::vault
