/*
 * Copies the identity out of the bound workspace, finds the installed app lock and passes both to
 * RecoveryContext::bind, with an authorizer that goes back to that lock for each confirmation.
 */
#include "services/backup/context_binding.hpp"

#include "security/app_lock/service_error.hpp"
#include "core/base/try.hpp"

namespace talvorin::services::backup {
namespace {

WorkspaceError lock_unavailable() {
  return security::app_lock::to_workspace_error({security::app_lock::LockServiceError::Kind::Unavailable});
}

}  // namespace

Result<RecoveryContext> bind_context(vault::Vault& vault, const RecoveryKeyService& keys,
                                     security::account_workspace::AccountWorkspace& workspace,
                                     const security::app_lock::AppLockServices* locks) {
  auto bound = TRY(workspace.bound_security());
  const vault::SecurityIdentity identity = bound->material->identity;
  // The identity above is a copy, so the bound material is let go before the lock lookup and the
  // bind.
  bound.reset();
  auto lock = locks ? locks->installed() : nullptr;
  if (!lock) return std::unexpected(lock_unavailable());
  // A weak pointer, because a context can outlive the app lock: once the lock is gone the
  // authorizer refuses with the unavailable error and does not keep the service alive.
  Authorizer authorize = [weak = std::weak_ptr<security::app_lock::AppLockService>(lock)](
                             std::optional<core::secret::SecretString> secret) -> Status {
    auto service = weak.lock();
    if (!service) return std::unexpected(lock_unavailable());
    auto allowed = service->authorize_sensitive_action(std::move(secret));
    if (!allowed) return std::unexpected(security::app_lock::to_workspace_error(allowed.error()));
    return {};
  };
  return RecoveryContext::bind(vault, keys.keychain(), identity, std::move(authorize));
}

}  // namespace talvorin::services::backup
