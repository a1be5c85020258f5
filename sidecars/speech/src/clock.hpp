// The clock idle releases run on: it keeps counting while the machine sleeps.
#pragma once

#include <chrono>
#include <ctime>

namespace speech {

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

}  // namespace speech
