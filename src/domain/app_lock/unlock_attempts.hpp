// Counting failed unlock attempts and the growing wait after the fifth. A plain value kept
// by the app-lock service in its credential record.
#pragma once

#include <cstdint>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"

namespace talvorin::domain::app_lock {

inline constexpr std::uint8_t kMaxUnlockFailures = 10;

struct UnlockAttempts {
  std::uint8_t failures = 0;
  std::uint64_t not_before_ms = 0;

  // A failure during a wait, or after the tenth, changes nothing.
  void record_failure(std::uint64_t now_ms);

  nlohmann::ordered_json to_json() const;
  // Exactly `failures` and `notBeforeMs`; any other key is refused.
  static domain::Decoded<UnlockAttempts> from_json(const nlohmann::json& value);
  friend bool operator==(const UnlockAttempts&, const UnlockAttempts&) = default;
};

}  // namespace talvorin::domain::app_lock
