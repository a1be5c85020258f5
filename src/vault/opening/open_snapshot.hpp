// Brings the vault from Locked or Failed to Open for the signed-in owner, or re-reads an open
// one: key provisioning, the read-only probe, the keyed open, schema check and creation, the
// activity-log admission, the repairs of interrupted work and the ready snapshot. Failures of
// the workspace itself are kept in the Failed state and reported in the snapshot's status.
#pragma once

#include <optional>

#include <vector>

#include "domain/audit/audit.hpp"
#include "domain/client/client.hpp"
#include "domain/session/session_record.hpp"
#include "domain/workspace/workspace.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::opening {

// What the page shows first: a ready workspace carries its clients, the sessions its dashboard
// shows (every interrupted recording and the newest others, none archived; the page reads the
// whole list after) and settings, read in one transaction; a failed one only its status, no
// sessions and an empty client list.
struct VaultSnapshot {
  VaultStatus status;
  domain::client::ClientListResponse clients;
  std::vector<domain::session::SessionRecord> sessions;
  std::optional<domain::workspace::WorkspaceSettings> settings;
};

inline constexpr int kSchemaVersion = 28;

Result<VaultSnapshot> open_snapshot(Vault& vault, const VaultOwner& owner, bool retry, bool after_authentication,
                                    const std::optional<domain::audit::AuditEvent>& recovery);

}  // namespace talvorin::vault::opening
