// RecoveryContext: binds one recovery-key or backup operation to the open workspace: the
// keyring store of the owner's recovery key, the app lock's confirmation of the user, the
// owner digest and the vault's close generation at binding. A lock, sign-out or restore moves
// that generation on, so a context bound before it admits no more work.
// A plain value, cheap to copy; the store it shares serialises itself.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "services/backup/recovery_store.hpp"
#include "core/ipc/workspace_error.hpp"
#include "platform/keychain/keychain.hpp"
#include "core/secret/secret_bytes.hpp"
#include "vault/security_identity.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::backup {

// Confirms the user for a sensitive step (the app lock's secret, or the system's own prompt
// without one); its refusal is the reply.
using Authorizer = std::function<Status(std::optional<core::secret::SecretString> secret)>;

struct RecoveryContext {
  std::shared_ptr<RecoveryKeyStore> store;
  Authorizer authorize;
  std::array<std::uint8_t, 32> owner{};
  std::uint64_t generation = 0;

  static Result<RecoveryContext> bind(vault::Vault& vault, std::shared_ptr<platform::keychain::Keychain> keychain,
                                      const vault::SecurityIdentity& identity, Authorizer authorize);
};

// "The recovery key is unavailable. Unlock Talvorin and try again." (vault_locked)
WorkspaceError unavailable();
// "The recovery step changed. Open backup settings again." (conflict)
WorkspaceError changed();

}  // namespace talvorin::services::backup
