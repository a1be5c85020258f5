/*
 * Builds a context while holding vault access: derives the owner's recovery-key address, wraps the
 * keyring in a store and notes the close generation that later calls are compared with.
 */
#include "services/backup/recovery_context.hpp"

#include "core/base/try.hpp"

namespace talvorin::services::backup {

WorkspaceError unavailable() {
  return WorkspaceError::vault_locked("The recovery key is unavailable. Unlock Talvorin and try again.");
}

WorkspaceError changed() { return WorkspaceError::conflict("The recovery step changed. Open backup settings again."); }

Result<RecoveryContext> RecoveryContext::bind(vault::Vault& vault,
                                              std::shared_ptr<platform::keychain::Keychain> keychain,
                                              const vault::SecurityIdentity& identity, Authorizer authorize) {
  // Held until return, so the generation below is read under the same access that admitted the
  // bind.
  const auto access = TRY(vault.try_access());
  if (!keychain) return std::unexpected(unavailable());
  auto address = identity.address({vault::SecurityItemKind::RecoveryKey, {}});
  // An address missing either part cannot name a single keyring item, so it is refused before a
  // store exists.
  if (address.service.empty() || address.account.empty()) return std::unexpected(unavailable());
  RecoveryContext context;
  // Copies of this context share this store and its mutex; another bind makes its own.
  context.store = std::make_shared<RecoveryKeyStore>(std::move(keychain), std::move(address), identity.owner_digest());
  context.authorize = std::move(authorize);
  context.owner = identity.owner_digest();
  context.generation = vault.close_generation();
  return context;
}

}  // namespace talvorin::services::backup
