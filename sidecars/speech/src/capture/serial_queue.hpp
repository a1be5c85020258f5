// The capture worker's one serial queue: requests, the drain timer and device callbacks all run
// on its thread, in arrival order, so handlers always see a consistent state.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace speech::capture {

class SerialQueue {
 public:
  SerialQueue();
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(std::function<void()> task);
  // Runs `task` on the queue after everything posted before it and waits for it.
  void run_sync(std::function<void()> task);

  // Queue thread only. The tick runs at once and then every `period` until cancelled.
  void start_timer(std::chrono::milliseconds period, std::function<void()> tick);
  void cancel_timer();
  bool timer_running() const { return timer_.has_value(); }

 private:
  struct Timer {
    std::chrono::steady_clock::time_point next;
    std::chrono::milliseconds period;
    std::function<void()> tick;
    std::uint64_t generation;
  };
  void loop();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::optional<Timer> timer_;  // touched only on the queue thread
  std::uint64_t timer_generation_ = 0;
  std::jthread thread_;
};

}  // namespace speech::capture
