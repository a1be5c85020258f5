// A background task of the model coordinator: one body run on a thread of the runtime's own
// (these tasks wait on the worker and on timers for long stretches, so they never hold a pool
// thread), with a handle to ask whether it ended and to wait for it. Copies of a handle
// share the one task. A body that throws, or that the stopped runtime dropped, ends abnormally.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "core/tasks/runtime.hpp"

namespace talvorin::ondevice::engine {

class TaskHandle {
 public:
  TaskHandle() = default;

  static TaskHandle spawn(std::move_only_function<void()> body) {
    std::promise<void> promise;
    TaskHandle handle;
    handle.done_ = promise.get_future().share();
    (void)core::tasks::runtime().spawn_thread(
        [body = std::move(body), promise = std::move(promise)](std::stop_token) mutable {
          try {
            body();
            promise.set_value();
          } catch (...) {
            promise.set_exception(std::current_exception());
          }
        });
    return handle;
  }

  bool valid() const { return done_.valid(); }
  bool finished() const {
    return !done_.valid() || done_.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  }
  // Waits for the end; true when the body returned normally.
  bool join() const {
    if (!done_.valid()) return true;
    try {
      done_.get();
      return true;
    } catch (...) {
      return false;
    }
  }

 private:
  std::shared_future<void> done_;
};

// Waits `delay` unless one of `tokens` stops first; true when a token stopped.
inline bool sleep_unless_stopped(std::chrono::steady_clock::duration delay,
                                 std::initializer_list<std::stop_token> tokens) {
  struct Stop {
    std::stop_source* target;
    void operator()() noexcept { target->request_stop(); }
  };
  std::stop_source any;
  std::vector<std::unique_ptr<std::stop_callback<Stop>>> links;
  for (const auto& token : tokens) links.push_back(std::make_unique<std::stop_callback<Stop>>(token, Stop{&any}));
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait_for(lock, any.get_token(), delay, [] { return false; });
  return any.stop_requested();
}

}  // namespace talvorin::ondevice::engine
