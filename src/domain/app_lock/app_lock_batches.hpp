// What the app lock keeps of events that happen while the workspace is locked, until the
// vault can record them: a batch of failed unlock attempts and a batch of account sign-ins
// and sign-outs. Values only.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "domain/uuid.hpp"

namespace talvorin::domain::app_lock {

struct FailureBatch {
  Uuid id;
  std::uint32_t count = 0;  // failed attempts so far
  std::int64_t first_at_ms = 0;
  std::int64_t last_at_ms = 0;
};

enum class LifecycleKind { SignedIn, SignedOut };

constexpr std::string_view as_str(LifecycleKind kind) {
  return kind == LifecycleKind::SignedIn ? "signed_in" : "signed_out";
}

struct LifecycleRecord {
  std::uint32_t sequence = 0;  // consecutive within a batch
  std::int64_t at_ms = 0;
  LifecycleKind kind = LifecycleKind::SignedIn;
};

struct LifecycleBatch {
  Uuid id;
  std::vector<LifecycleRecord> records;
};

}  // namespace talvorin::domain::app_lock
