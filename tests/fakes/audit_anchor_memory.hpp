// An in-memory anchor store for tests, with switches to make it fail.
#pragma once

#include <mutex>
#include <optional>

#include "domain/audit/audit_anchor_store.hpp"

namespace talvorin::fakes {

// Holds at most one anchor and replaces it by compare-and-store, so a caller must present the
// value currently stored. set() and fail_with() go around that check to stage an absent, altered
// or failing store, and writes() counts only the replacements that succeeded, not set(). One mutex
// guards all of this state.
class AuditAnchorMemory final : public domain::audit::AuditAnchorStore {
 public:
  using Anchor = domain::audit::AuditAnchor;
  using Error = domain::audit::AuditAnchorError;

  std::expected<std::optional<Anchor>, Error> load() override {
    std::lock_guard lock(mutex_);
    if (fail_with_) return std::unexpected(*fail_with_);
    return stored_;
  }

  std::expected<void, Error> compare_and_store(const std::optional<Anchor>& expected, const Anchor& next) override {
    std::lock_guard lock(mutex_);
    if (fail_with_) return std::unexpected(*fail_with_);
    // A staged failure comes before this check, and a malformed `next` is reported as Invalid even
    // when `expected` is stale too.
    if (!next.is_well_formed()) return std::unexpected(Error::Invalid);
    if (stored_ != expected) return std::unexpected(Error::Changed);
    stored_ = next;
    ++writes_;
    return {};
  }

  void set(std::optional<Anchor> anchor) {
    std::lock_guard lock(mutex_);
    stored_ = std::move(anchor);
  }
  void fail_with(std::optional<Error> error) {
    std::lock_guard lock(mutex_);
    fail_with_ = error;
  }
  int writes() const {
    std::lock_guard lock(mutex_);
    return writes_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<Anchor> stored_;
  std::optional<Error> fail_with_;
  int writes_ = 0;
};

}  // namespace talvorin::fakes
