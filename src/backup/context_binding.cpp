/*
 * Joins the vault, key service, open workspace and installed app lock into one RecoveryContext,
 * and hands it a callback that asks the lock to authorise sensitive steps. A missing lock is
 * reported before the context is bound.
 */
#include "backup/context_binding.hpp"

#include "app_lock/service_error.hpp"
#include "base/try.hpp"

namespace talvorin::backup {
namespace {

WorkspaceError lock_unavailable() {
  return app_lock::to_workspace_error({app_lock::LockServiceError::Kind::Unavailable});
}

}  // namespace

Result<RecoveryContext> bind_context(vault::Vault& vault, const RecoveryKeyService& keys,
                                     account_workspace::AccountWorkspace& workspace,
                                     const app_lock::AppLockServices* locks) {
  auto bound = TRY(workspace.bound_security());
  const vault::SecurityIdentity identity = bound->material->identity;
  // The identity has been copied, so this hold on the bound security is given up before the lock
  // is consulted.
  bound.reset();
  auto lock = locks ? locks->installed() : nullptr;
  if (!lock) return std::unexpected(lock_unavailable());
  // The weak reference keeps the callback from prolonging the lock service's life; once the
  // service is gone, the callback answers with the unavailable error.
  Authorizer authorize =
      [weak = std::weak_ptr<app_lock::AppLockService>(lock)](std::optional<secret::SecretString> secret) -> Status {
    auto service = weak.lock();
    if (!service) return std::unexpected(lock_unavailable());
    auto allowed = service->authorize_sensitive_action(std::move(secret));
    if (!allowed) return std::unexpected(app_lock::to_workspace_error(allowed.error()));
    return {};
  };
  return RecoveryContext::bind(vault, keys.keychain(), identity, std::move(authorize));
}

}  // namespace talvorin::backup
