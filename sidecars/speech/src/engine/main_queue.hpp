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

#include "capture/memory_pressure.hpp"
#include "frames/request.hpp"

namespace speech::engine {

struct StreamEnded {};
struct StreamFailed {
  frames::Failure failure;
};
struct WaitElapsed {};

using MainEvent = std::variant<frames::Request, StreamEnded, StreamFailed, capture::MemoryPressureLevel, WaitElapsed>;

class MainQueue {
 public:
  void push(frames::Request);
  void end();
  void fail(frames::Failure);
  void post(capture::MemoryPressureLevel);

  // The next event; WaitElapsed when `wait` passes first (no limit when absent).
  MainEvent next(std::optional<std::chrono::nanoseconds> wait);

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::deque<frames::Request> requests_;
  std::deque<capture::MemoryPressureLevel> pressure_;
  std::optional<std::variant<StreamEnded, StreamFailed>> closed_;
};

}  // namespace speech::engine
