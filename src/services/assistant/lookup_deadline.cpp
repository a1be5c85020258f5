/*
 * Waits on a separate thread until the time passes or the watch is destroyed, and calls `expire`
 * only if no stop was requested.
 */
#include "services/assistant/lookup_deadline.hpp"

#include <condition_variable>
#include <mutex>
#include <stop_token>
#include <thread>

namespace talvorin::services::assistant {
namespace {

class SteadyWatch final : public DeadlineWatch {
 public:
  SteadyWatch(std::chrono::milliseconds after, std::function<void()> expire)
      : thread_([after, expire = std::move(expire)](std::stop_token stop) {
          std::mutex mutex;
          std::condition_variable_any woken;
          std::unique_lock lock(mutex);
          // The predicate stays false, so a spurious wake-up resumes the wait. The `jthread`
          // destructor requests the stop that ends it early, then joins.
          woken.wait_for(lock, stop, after, [] { return false; });
          if (!stop.stop_requested()) expire();
        }) {}

 private:
  std::jthread thread_;
};

}  // namespace

LookupDeadlines steady_deadlines() {
  return [](std::chrono::milliseconds after, std::function<void()> expire) -> std::unique_ptr<DeadlineWatch> {
    return std::make_unique<SteadyWatch>(after, std::move(expire));
  };
}

}  // namespace talvorin::services::assistant
