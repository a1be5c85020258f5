// tasks/: concurrency shared by every area: the process runtime and its blocking pool (this
// header), `blocking.hpp` to run synchronous work there, `sync.hpp` (wake-ups, reply slots,
// bounded channels), `own_thread.hpp` and `thread_handover.hpp`.
//
// The process-wide asynchronous runtime: a pool for tasks (asynchronous commands, the event
// pump), a separate blocking pool for synchronous vault and file work, and threads of its own
// for long waits. Created on first use; stopped once at exit, after which work handed to it is
// dropped unrun. Every member may be used from any thread; `shutdown` must not be called from
// one of the runtime's own threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

namespace talvorin::core::tasks {

class Runtime {
 public:
  Runtime(std::size_t task_threads, std::size_t blocking_threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Runs `task` on the task pool; returns at once. After `shutdown` the task is dropped.
  void spawn(std::move_only_function<void()> task);
  // Runs `work` on the blocking pool; returns at once. Dropped once the blocking pool stopped.
  void spawn_blocking(std::move_only_function<void()> work);

  // Runs `work` on a thread of its own, owned by the runtime, for work that waits for long
  // stretches and must not hold a pool thread; its token is stopped by `shutdown`. False, with
  // `work` dropped unrun on the caller's thread, once `shutdown` has started.
  bool spawn_thread(std::move_only_function<void(std::stop_token)> work);

  // Takes a thread that cannot be joined by its owner (the owner is destroyed on that very
  // thread); `shutdown` joins it.
  void adopt(std::jthread thread);

  // Stops the runtime at exit: no new task or thread is taken, the runtime's threads are asked
  // to stop, running and queued tasks end, then the runtime's threads (the work they hand to
  // the blocking pool still runs), then the blocking pool's work. Returns when all of them have
  // finished. A later call only joins threads adopted since.
  void shutdown();

  // Keeps an object of a task that runs for the life of the process (the event pump).
  void keep_alive(std::shared_ptr<void> object);

  // For timers and other Asio objects that live on the task pool.
  asio::thread_pool::executor_type executor();

 private:
  // Admission to one pool: work is posted under the shared lock, so once `closed` is set
  // under the exclusive lock nothing more reaches the pool.
  struct Gate {
    std::shared_mutex mutex;
    bool closed = false;
  };
  static void admit(Gate& gate, asio::thread_pool& pool, std::move_only_function<void()> work);
  static void close(Gate& gate);

  // A thread of the runtime; `finished` is its last act, so joining it then returns at once.
  struct Owned {
    std::jthread thread;
    std::atomic<bool> finished{false};
  };
  std::vector<std::unique_ptr<Owned>> close_threads();
  void join_adopted();

  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
  Gate tasks_gate_;
  Gate blocking_gate_;
  std::once_flag stopped_;
  std::mutex kept_mutex_;
  std::vector<std::shared_ptr<void>> kept_;
  std::mutex threads_mutex_;
  bool threads_closed_ = false;
  std::vector<std::unique_ptr<Owned>> threads_;
  std::vector<std::jthread> adopted_;
};

// The one runtime of the process, created on first use and never destroyed, so that no task
// outlives it; the exit path stops it with `shutdown`.
Runtime& runtime();

}  // namespace talvorin::core::tasks
