// The two clocks of the app lock: a monotonic one for idle time and the wall clock for the
// throttle and the activity log. `SystemLockClock` reads the system's; a test build may shift
// both by an offset read from a file (the end-to-end tests' way to pass idle time without
// waiting). Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>

namespace talvorin::security::app_lock {

// Every wall time the lock uses lies before the year 10000.
inline constexpr std::uint64_t kTimeBoundMs = 253'402'300'800'000ULL;

struct ClockUnavailable {};

class LockClock {
 public:
  virtual ~LockClock() = default;
  virtual std::uint64_t monotonic_ms() = 0;
  virtual std::expected<std::uint64_t, ClockUnavailable> unix_ms() = 0;
};

class SystemLockClock final : public LockClock {
 public:
  // `offset_file`: a test build's file holding whole milliseconds added to both clocks.
  explicit SystemLockClock(std::optional<std::filesystem::path> offset_file = std::nullopt)
      : start_(std::chrono::steady_clock::now()), offset_file_(std::move(offset_file)) {}

  std::uint64_t monotonic_ms() override;
  std::expected<std::uint64_t, ClockUnavailable> unix_ms() override;

 private:
  std::uint64_t offset_ms() const;

  std::chrono::steady_clock::time_point start_;
  std::optional<std::filesystem::path> offset_file_;
};

// The wall clock as the lock may use it: below the bound, else unavailable.
std::expected<std::uint64_t, ClockUnavailable> bounded_unix_ms(LockClock& clock);

}  // namespace talvorin::security::app_lock
