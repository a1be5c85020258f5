/*
 * Gives milliseconds since construction from the steady clock and milliseconds since the epoch
 * from the system clock, both shifted by an offset. The offset file is read anew on each call, so
 * an edit takes effect while the program runs; a file that is absent or does not parse counts as
 * zero.
 */
#include "security/app_lock/lock_clock.hpp"

#include <fstream>
#include <limits>

namespace talvorin::security::app_lock {

std::uint64_t SystemLockClock::offset_ms() const {
  if (!offset_file_) return 0;
  std::ifstream in(*offset_file_);
  std::uint64_t offset = 0;
  if (!(in >> offset)) return 0;
  return offset;
}

std::uint64_t SystemLockClock::monotonic_ms() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const std::uint64_t base = ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
  const std::uint64_t offset = offset_ms();
  // Compared by subtraction because the sum itself could wrap. With an offset of the maximum minus
  // 5 and a base of 10, 10 is above 5 and the result stays at the maximum.
  return base > std::numeric_limits<std::uint64_t>::max() - offset ? std::numeric_limits<std::uint64_t>::max()
                                                                   : base + offset;
}

std::expected<std::uint64_t, ClockUnavailable> SystemLockClock::unix_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  if (ms < 0) return std::unexpected(ClockUnavailable{});
  return static_cast<std::uint64_t>(ms) + offset_ms();
}

std::expected<std::uint64_t, ClockUnavailable> bounded_unix_ms(LockClock& clock) {
  auto now = clock.unix_ms();
  if (!now || *now >= kTimeBoundMs) return std::unexpected(ClockUnavailable{});
  return *now;
}

}  // namespace talvorin::security::app_lock
