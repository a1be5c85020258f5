// The vault's connection state and the sentences of its lock failures. Internal to vault/:
// services and commands reach the state only through the access protocol of vault.hpp.
#pragma once

#include <memory>
#include <variant>

#include "core/ipc/workspace_error.hpp"
#include "vault/audit/audit_runtime.hpp"
#include "vault/database.hpp"
#include "vault/vault_owner.hpp"
#include "vault/vault_status.hpp"

namespace talvorin::vault {

struct VaultLocked {};
struct VaultOpen {
  VaultOwner owner;
  audit::AuditRuntime audit;
  std::unique_ptr<Connection> connection;
};
struct VaultFailed {
  VaultStatus status;
  WorkspaceError error;
};
using VaultConnectionState = std::variant<VaultLocked, VaultOpen, VaultFailed>;

inline constexpr const char* kLockedMessage = "The workspace is locked.";
inline constexpr const char* kBusyMessage = "The workspace is busy. Try again.";
inline constexpr const char* kPoisonedMessage = "Vault lock poisoned.";
inline constexpr const char* kWritePoisonedMessage = "Vault write lock poisoned.";

}  // namespace talvorin::vault
