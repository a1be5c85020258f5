// How the app lock drives the workspace it guards: it asks whether the workspace is locked
// or recording, and has it lock, unlock, flush failed attempts and record a change of the
// lock settings. The account workspace implements it; the app lock holds it. Calls block
// until the transition has ended and may come from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "domain/app_lock/app_lock_batches.hpp"
#include "security/app_lock/service_error.hpp"

namespace talvorin::security::app_lock {

using LockResult = std::expected<void, LockServiceError>;

class LockLifecycle {
 public:
  virtual ~LockLifecycle() = default;
  virtual bool is_locked() = 0;
  virtual bool recording_active() = 0;
  // Whether the workspace closed because a write found the disk full, until it opens again.
  virtual bool closed_for_no_space() { return false; }
  virtual LockResult lock(std::int64_t now_ms) = 0;
  // `lock_off`: the workspace opens because no app lock is set up.
  virtual LockResult unlock(std::int64_t now_ms, const std::optional<domain::app_lock::FailureBatch>& pending,
                            bool lock_off) = 0;
  virtual LockResult flush_pending_failures(std::int64_t now_ms, const domain::app_lock::FailureBatch& batch) = 0;
  virtual LockResult settings_changed(std::int64_t now_ms) = 0;
};

}  // namespace talvorin::security::app_lock
