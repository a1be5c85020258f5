// An anchor store that ends the process at one of its compare-and-store calls, before or after
// passing it on: the crash points of an anchored commit, for a child process to die at.
#pragma once

#include <unistd.h>

#include <memory>

#include "domain/audit/audit_anchor_store.hpp"

namespace talvorin::vault::testing {

class DyingAnchorStore final : public domain::audit::AuditAnchorStore {
 public:
  static constexpr int kDied = 42;

  // `call`: 1 for the pending anchor of the next commit, 2 for its committed anchor.
  DyingAnchorStore(std::shared_ptr<domain::audit::AuditAnchorStore> inner, int call, bool after)
      : inner_(std::move(inner)), call_(call), after_(after) {}
  std::expected<std::optional<domain::audit::AuditAnchor>, domain::audit::AuditAnchorError> load() override {
    return inner_->load();
  }
  std::expected<void, domain::audit::AuditAnchorError> compare_and_store(
      const std::optional<domain::audit::AuditAnchor>& expected, const domain::audit::AuditAnchor& next) override {
    const bool here = ++calls_ == call_;
    if (here && !after_) _exit(kDied);
    auto result = inner_->compare_and_store(expected, next);
    if (here) _exit(kDied);
    return result;
  }

 private:
  std::shared_ptr<domain::audit::AuditAnchorStore> inner_;
  int call_;
  bool after_;
  int calls_ = 0;
};

}  // namespace talvorin::vault::testing
