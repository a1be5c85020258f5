// WorkGroup: work that runs on threads of its own, beyond the call that started it (a refresh
// after the bootstrap, a revocation, a deferred sign-out), and that the exit path must see end:
// the process's exit tears down libraries (the TLS library's state among them) under any
// thread still running. The threads are the runtime's, joined at its shutdown. `close` refuses
// new work and `wait` returns once every started piece has ended and released what it
// captured. Thread-safe; `wait` must not be called from the group's own work.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>

#include "core/tasks/runtime.hpp"

namespace talvorin::core::tasks {

class WorkGroup : public std::enable_shared_from_this<WorkGroup> {
 public:
  static std::shared_ptr<WorkGroup> create() { return std::shared_ptr<WorkGroup>(new WorkGroup()); }

  // Runs `work` on a new thread; false, with `work` dropped unrun, once the group is closed
  // or the runtime stopped.
  bool start(std::move_only_function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      ++running_;
    }
    const bool started =
        runtime().spawn_thread([self = shared_from_this(), work = std::move(work)](std::stop_token) mutable {
          work();
          // Captures go before the group hears of the end: after `wait`, nothing of the work is left.
          work = nullptr;
          self->finished();
        });
    if (!started) finished();
    return started;
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }

  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Blocks until no work started by the group runs.
  void wait() {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [&] { return running_ == 0; });
  }

 private:
  WorkGroup() = default;

  void finished() {
    std::lock_guard lock(mutex_);
    if (--running_ == 0) idle_.notify_all();
  }

  mutable std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t running_ = 0;
  bool closed_ = false;
};

}  // namespace talvorin::core::tasks
