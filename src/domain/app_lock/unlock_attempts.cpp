/*
 * Throttles unlocking: record_failure counts failures and sets the time before which further ones
 * are ignored, and the JSON pair stores and restores both numbers.
 */
#include "domain/app_lock/unlock_attempts.hpp"

#include "core/base/try.hpp"

namespace talvorin::domain::app_lock {

void UnlockAttempts::record_failure(std::uint64_t now_ms) {
  if (failures >= kMaxUnlockFailures || now_ms < not_before_ms) return;
  failures = static_cast<std::uint8_t>(failures + 1);
  if (failures >= 5 && failures <= 9) {
    // The wait doubles with each failure: the fifth gives 30 s, the sixth 60 s, the ninth 30 s <<
    // 4 = 480 s.
    const std::uint64_t wait_ms = 30'000ULL << (failures - 5);
    // A wrapped sum would give an early time and no wait, so such a clock value goes straight to
    // the final count.
    if (now_ms > UINT64_MAX - wait_ms) {
      failures = kMaxUnlockFailures;
      not_before_ms = 0;
    } else {
      not_before_ms = now_ms + wait_ms;
    }
  } else if (failures == kMaxUnlockFailures) {
    not_before_ms = 0;
  }
}

nlohmann::ordered_json UnlockAttempts::to_json() const {
  nlohmann::ordered_json out;
  out["failures"] = failures;
  out["notBeforeMs"] = not_before_ms;
  return out;
}

domain::Decoded<UnlockAttempts> UnlockAttempts::from_json(const nlohmann::json& value) {
  if (!value.is_object()) return std::unexpected(domain::DecodeError("invalid type: expected an object"));
  const auto reader = TRY(domain::FieldReader::open(value, {{"failures"}, {"notBeforeMs"}}));
  const std::uint64_t failures = TRY(reader.uint64("failures"));
  // Checked before the cast, which would turn 256 into 0.
  if (failures > UINT8_MAX) return std::unexpected(domain::DecodeError("invalid value: `failures` above 255"));
  return UnlockAttempts{static_cast<std::uint8_t>(failures), TRY(reader.uint64("notBeforeMs"))};
}

}  // namespace talvorin::domain::app_lock
