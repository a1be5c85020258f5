/*
 * Passes the app lock's questions and requests on to the workspace, adding the owner this adapter
 * was made for. The strong handle lives for one call, so the workspace cannot go away in the
 * middle of it. The workspace compares the owner with the account signed in at that moment, so an
 * adapter left from an earlier account is refused there.
 */
#include "security/account_workspace/account_lock_lifecycle.hpp"

#include "security/account_workspace/account_workspace.hpp"

namespace talvorin::security::account_workspace {
namespace {

std::unexpected<app_lock::LockServiceError> lock_unavailable() {
  return std::unexpected(app_lock::LockServiceError{app_lock::LockServiceError::Kind::Unavailable});
}

}  // namespace

// A workspace that is gone counts as locked, the cautious answer; the two queries below answer
// false in that case.
bool AccountLockLifecycle::is_locked() {
  auto workspace = workspace_.lock();
  return !workspace || workspace->security_is_locked();
}

bool AccountLockLifecycle::recording_active() {
  auto workspace = workspace_.lock();
  return workspace && workspace->recording_active();
}

bool AccountLockLifecycle::closed_for_no_space() {
  auto workspace = workspace_.lock();
  if (!workspace || !workspace->vault()) return false;
  // Both conditions are needed: a vault that stopped for lack of space and has since become ready
  // again is not reported.
  const auto& vault = *workspace->vault();
  return vault.stopped_for_no_space() && !vault.ready();
}

app_lock::LockResult AccountLockLifecycle::lock(std::int64_t now_ms) {
  auto workspace = workspace_.lock();
  if (!workspace) return lock_unavailable();
  return workspace->security_lock(owner_, now_ms);
}

app_lock::LockResult AccountLockLifecycle::unlock(std::int64_t now_ms,
                                                  const std::optional<domain::app_lock::FailureBatch>& pending,
                                                  bool lock_off) {
  auto workspace = workspace_.lock();
  if (!workspace) return lock_unavailable();
  return workspace->security_unlock(owner_, now_ms, pending, lock_off);
}

app_lock::LockResult AccountLockLifecycle::flush_pending_failures(std::int64_t now_ms,
                                                                  const domain::app_lock::FailureBatch& batch) {
  auto workspace = workspace_.lock();
  if (!workspace) return lock_unavailable();
  return workspace->security_flush_failures(owner_, now_ms, batch);
}

app_lock::LockResult AccountLockLifecycle::settings_changed(std::int64_t now_ms) {
  auto workspace = workspace_.lock();
  if (!workspace) return lock_unavailable();
  return workspace->security_settings_changed(owner_, now_ms);
}

}  // namespace talvorin::security::account_workspace
