/*
 * Hands events from other threads to one waiting thread: memory pressure first, then requests in
 * order, and the closing event once both queues are empty. Producers change state under the lock
 * and notify after releasing it.
 */
#include "engine/main_queue.hpp"

namespace speech::engine {

void MainQueue::push(frames::Request request) {
  {
    std::lock_guard guard(lock_);
    requests_.push_back(std::move(request));
  }
  changed_.notify_one();
}

void MainQueue::end() {
  {
    std::lock_guard guard(lock_);
    // The first closing event wins; a later end or fail does not replace it.
    if (!closed_) closed_ = StreamEnded{};
  }
  changed_.notify_one();
}

void MainQueue::fail(frames::Failure failure) {
  {
    std::lock_guard guard(lock_);
    if (!closed_) closed_ = StreamFailed{std::move(failure)};
  }
  changed_.notify_one();
}

void MainQueue::post(capture::MemoryPressureLevel level) {
  {
    std::lock_guard guard(lock_);
    pressure_.push_back(level);
  }
  changed_.notify_one();
}

MainEvent MainQueue::next(std::optional<std::chrono::nanoseconds> wait) {
  std::unique_lock guard(lock_);
  auto ready = [&] { return !pressure_.empty() || !requests_.empty() || closed_.has_value(); };
  if (wait) {
    // The predicate is checked again on each wake-up, so a spurious one returns no event.
    if (!changed_.wait_for(guard, *wait, ready)) return WaitElapsed{};
  } else {
    changed_.wait(guard, ready);
  }
  if (!pressure_.empty()) {
    auto level = pressure_.front();
    pressure_.pop_front();
    return level;
  }
  if (!requests_.empty()) {
    frames::Request request = std::move(requests_.front());
    requests_.pop_front();
    return request;
  }
  // Returns a copy and leaves closed_ set, so further calls keep reporting the closing event.
  return std::visit([](auto& closed) -> MainEvent { return closed; }, *closed_);
}

}  // namespace speech::engine
