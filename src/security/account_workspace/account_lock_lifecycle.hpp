// The account workspace as the app lock sees it: one adapter per bound owner, holding the
// workspace weakly so the lock never keeps a replaced workspace alive. Every call first
// takes a strong handle and answers "unavailable" (or "locked") when the workspace is gone.
#pragma once

#include <memory>

#include "security/app_lock/lock_lifecycle.hpp"
#include "vault/vault_owner.hpp"

namespace talvorin::security::account_workspace {

class AccountWorkspace;

class AccountLockLifecycle final : public app_lock::LockLifecycle {
 public:
  AccountLockLifecycle(vault::VaultOwner owner, std::weak_ptr<AccountWorkspace> workspace)
      : owner_(std::move(owner)), workspace_(std::move(workspace)) {}

  bool is_locked() override;
  bool recording_active() override;
  bool closed_for_no_space() override;
  app_lock::LockResult lock(std::int64_t now_ms) override;
  app_lock::LockResult unlock(std::int64_t now_ms, const std::optional<domain::app_lock::FailureBatch>& pending,
                              bool lock_off) override;
  app_lock::LockResult flush_pending_failures(std::int64_t now_ms,
                                              const domain::app_lock::FailureBatch& batch) override;
  app_lock::LockResult settings_changed(std::int64_t now_ms) override;

 private:
  vault::VaultOwner owner_;
  std::weak_ptr<AccountWorkspace> workspace_;
};

}  // namespace talvorin::security::account_workspace
