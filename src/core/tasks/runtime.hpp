// tasks/: concurrency shared by every area: the process runtime and its blocking pool (this
// header), `blocking.hpp` to run synchronous work there, `sync.hpp` (wake-ups, reply slots,
// bounded channels) and `detached.hpp` (work that outlives its caller).
//
// The process-wide asynchronous runtime: a pool for tasks (asynchronous commands, the event
// pump) and a separate blocking pool for synchronous vault and file work. Created on first
// use; stopped once at exit, after which work handed to it is dropped unrun. Every member may
// be used from any thread; `shutdown` must not be called from one of the pools' threads.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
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

  // Stops the runtime at exit: no new task is taken, running and queued tasks end (the work
  // they hand to the blocking pool still runs), then the blocking pool's work ends. Returns
  // when both pools' threads have finished; a second call returns at once.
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

  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
  Gate tasks_gate_;
  Gate blocking_gate_;
  std::once_flag stopped_;
  std::mutex kept_mutex_;
  std::vector<std::shared_ptr<void>> kept_;
};

// The one runtime of the process, created on first use and never destroyed, so that a
// detached task never outlives it; the exit path stops it with `shutdown`.
Runtime& runtime();

}  // namespace talvorin::core::tasks
