// The clock idle releases run on: it keeps counting while the machine sleeps.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <ctime>

namespace speech::frames {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual std::chrono::nanoseconds now() = 0;
};

class BootClock final : public Clock {
 public:
  std::chrono::nanoseconds now() override {
    timespec ts{};
    ::clock_gettime(CLOCK_BOOTTIME, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};

// Whole milliseconds from `start` to `now`, rounded to the nearest, halves away from zero.
inline std::int64_t elapsed_ms(std::chrono::nanoseconds start, std::chrono::nanoseconds now) {
  return std::llround(static_cast<double>((now - start).count()) / 1e6);
}

inline std::int64_t elapsed_ms(std::chrono::nanoseconds start) { return elapsed_ms(start, BootClock{}.now()); }

}  // namespace speech::frames
