// A request for the engine made on its own thread, with everything it saw recorded so a
// test can wait for a state (never for a time).
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ondevice/engine/scheduler.hpp"

namespace talvorin::ondevice::engine::testing {

// Upper bound for one wait. Reaching it makes wait() return false, so a state that never comes
// fails the test and does not hang it.
inline constexpr std::chrono::seconds kPatience{20};

inline EngineWork work(Priority priority, EngineWorkKind kind = EngineWorkKind::Transcription,
                       std::optional<std::string> job = std::nullopt) {
  return EngineWork{std::move(job), EngineClock::now(), priority, kind};
}

class Waiter {
 public:
  Waiter(std::shared_ptr<EngineScheduler> scheduler, EngineWork request) {
    // The request runs to its end on this thread, and the position callback and the result both
    // write under mutex_ and then notify, so a predicate sees complete values.
    thread_ = std::jthread([this, scheduler, request] {
      auto result = scheduler->acquire(request, cancel_.get_token(), [this](std::size_t position) {
        std::lock_guard lock(mutex_);
        positions_.push_back(position);
        changed_.notify_all();
      });
      std::lock_guard lock(mutex_);
      result_.emplace(std::move(result));
      changed_.notify_all();
    });
  }
  // The stop comes before the join: a request still queued in acquire() would otherwise keep
  // join() waiting for a grant that may never come.
  ~Waiter() {
    cancel_.request_stop();
    thread_.join();
  }

  template <class Pred>
  bool wait(Pred pred) {
    std::unique_lock lock(mutex_);
    // The predicate runs with mutex_ held, so it reads the fields directly. Calling positions() or
    // granted() from it would lock the same mutex twice.
    return changed_.wait_for(lock, kPatience, [&] { return pred(); });
  }
  bool wait_positions(std::size_t count) {
    return wait([&] { return positions_.size() >= count; });
  }
  bool wait_result() {
    return wait([&] { return result_.has_value(); });
  }

  std::vector<std::size_t> positions() {
    std::lock_guard lock(mutex_);
    return positions_;
  }
  bool granted() {
    std::lock_guard lock(mutex_);
    // False both while the request is pending and after it ended in an error.
    return result_ && result_->has_value();
  }
  // Only after wait_result().
  Result<EngineLease>& result() { return *result_; }
  void cancel() { cancel_.request_stop(); }

 private:
  std::stop_source cancel_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::size_t> positions_;
  std::optional<Result<EngineLease>> result_;
  // Declared last, so the members its body uses are destroyed after it.
  std::jthread thread_;
};

}  // namespace talvorin::ondevice::engine::testing
