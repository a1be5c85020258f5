#include "services/assistant/grounding/search_limit.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace talvorin::services::assistant::grounding {
namespace {

class ThreadLimit final : public ArmedLimit {
 public:
  ThreadLimit(std::chrono::milliseconds limit, std::move_only_function<void()> expire)
      : expire_(std::move(expire)),
        thread_([this, deadline = std::chrono::steady_clock::now() + limit](std::stop_token stop) {
          std::unique_lock lock(mutex_);
          // Only a stop (the limit disarmed) wakes the wait before the deadline.
          wake_.wait_until(lock, stop, deadline, [] { return false; });
          lock.unlock();
          if (!stop.stop_requested()) expire_();
        }) {}

 private:
  std::move_only_function<void()> expire_;
  std::mutex mutex_;
  std::condition_variable_any wake_;
  std::jthread thread_;  // last: stopped and joined before the members it uses go
};

}  // namespace

std::unique_ptr<ArmedLimit> SteadySearchTimer::arm(std::chrono::milliseconds limit,
                                                   std::move_only_function<void()> expire) {
  return std::make_unique<ThreadLimit>(limit, std::move(expire));
}

}  // namespace talvorin::services::assistant::grounding
