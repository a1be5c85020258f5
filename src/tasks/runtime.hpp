// tasks/: concurrency shared by every area: the process runtime and its blocking pool (this
// header), `blocking.hpp` to run synchronous work there, `sync.hpp` (wake-ups, reply slots,
// bounded channels) and `detached.hpp` (work that outlives its caller).
//
// The process-wide asynchronous runtime: a pool for tasks (asynchronous commands, the event
// pump) and a separate blocking pool for synchronous vault and file work. Created on first
// use and kept until the process ends; every member may be used from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/thread_pool.hpp>

namespace talvorin::tasks {

class Runtime {
 public:
  Runtime(std::size_t task_threads, std::size_t blocking_threads);
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;
  ~Runtime();

  // Runs `task` on the task pool; returns at once.
  void spawn(std::move_only_function<void()> task);
  // Runs `work` on the blocking pool; returns at once.
  void spawn_blocking(std::move_only_function<void()> work);

  // Keeps an object of a task that runs for the life of the process (the event pump).
  void keep_alive(std::shared_ptr<void> object);

  // For timers and other Asio objects that live on the task pool.
  asio::thread_pool::executor_type executor();

 private:
  asio::thread_pool tasks_;
  asio::thread_pool blocking_;
  std::mutex kept_mutex_;
  std::vector<std::shared_ptr<void>> kept_;
};

// The one runtime of the process, created on first use and never torn down, so that
// detached tasks never outlive it.
Runtime& runtime();

}  // namespace talvorin::tasks
