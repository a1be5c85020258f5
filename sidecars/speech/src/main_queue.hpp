// What the engine worker's main thread waits for: requests from the reader thread (in order,
// then the stream's end or failure) and memory-pressure events from the pressure watch.
// Any thread may push; only the main thread takes. The queue has no size limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <variant>

#include "memory_pressure.hpp"
#include "request.hpp"

namespace speech {

struct StreamEnded {};
struct StreamFailed {
  Failure failure;
};
struct WaitElapsed {};

using MainEvent = std::variant<Request, StreamEnded, StreamFailed, MemoryPressureLevel, WaitElapsed>;

class MainQueue {
 public:
  void push(Request);
  void end();
  void fail(Failure);
  void post(MemoryPressureLevel);

  // The next event; WaitElapsed when `wait` passes first (no limit when absent).
  MainEvent next(std::optional<std::chrono::nanoseconds> wait);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<Request> requests_;
  std::deque<MemoryPressureLevel> pressure_;
  std::optional<std::variant<StreamEnded, StreamFailed>> closed_;
};

}  // namespace speech
