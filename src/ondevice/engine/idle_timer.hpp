// IdleTimer: runs a callback once after a delay measured on the boot clock, which keeps
// counting while the machine is suspended, so an idle worker is let go after a sleep.
// `BootClockTimer` serves every armed callback from one thread of its own; callbacks run
// there, one at a time, in deadline order. Thread-safe; arming never blocks on a callback.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace talvorin::ondevice::engine {

class IdleTimer {
 public:
  virtual ~IdleTimer() = default;
  virtual void arm(std::chrono::milliseconds delay, std::move_only_function<void()> fire) = 0;
};

class BootClockTimer final : public IdleTimer {
 public:
  BootClockTimer();
  ~BootClockTimer() override;
  BootClockTimer(const BootClockTimer&) = delete;
  BootClockTimer& operator=(const BootClockTimer&) = delete;

  void arm(std::chrono::milliseconds delay, std::move_only_function<void()> fire) override;

 private:
  // Shared with the thread, which may outlive the timer when a callback drops its last owner.
  struct State {
    State();
    ~State();
    void rearm_locked();
    std::mutex mutex;
    // Boot-clock deadline in nanoseconds -> callback.
    std::multimap<std::int64_t, std::move_only_function<void()>> pending;
    bool stopping = false;
    int timer_fd = -1;
    int wake_fd = -1;
  };
  static void run(std::shared_ptr<State> state);

  std::shared_ptr<State> state_;
  std::jthread thread_;
};

// Nanoseconds on the boot clock now.
std::int64_t boot_clock_now_ns();

}  // namespace talvorin::ondevice::engine
