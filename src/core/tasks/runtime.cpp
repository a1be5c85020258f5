#include "core/tasks/runtime.hpp"

#include <algorithm>
#include <thread>

#include <asio/post.hpp>

namespace talvorin::core::tasks {

Runtime::Runtime(std::size_t task_threads, std::size_t blocking_threads)
    : tasks_(task_threads), blocking_(blocking_threads) {}

Runtime::~Runtime() { shutdown(); }

// A closed pool drops the work on the caller's thread, outside the lock: a stopped pool would
// keep it queued forever, and whoever awaits its result would never hear back.
void Runtime::admit(Gate& gate, asio::thread_pool& pool, std::move_only_function<void()> work) {
  {
    std::shared_lock lock(gate.mutex);
    if (!gate.closed) {
      asio::post(pool, std::move(work));
      return;
    }
  }
  work = nullptr;
}

void Runtime::close(Gate& gate) {
  std::unique_lock lock(gate.mutex);
  gate.closed = true;
}

void Runtime::spawn(std::move_only_function<void()> task) { admit(tasks_gate_, tasks_, std::move(task)); }

void Runtime::spawn_blocking(std::move_only_function<void()> work) {
  admit(blocking_gate_, blocking_, std::move(work));
}

void Runtime::shutdown() {
  std::call_once(stopped_, [this] {
    close(tasks_gate_);
    tasks_.join();
    close(blocking_gate_);
    blocking_.join();
  });
}

void Runtime::keep_alive(std::shared_ptr<void> object) {
  std::lock_guard lock(kept_mutex_);
  kept_.push_back(std::move(object));
}

asio::thread_pool::executor_type Runtime::executor() { return tasks_.get_executor(); }

Runtime& runtime() {
  // Tasks block on vault work and on runs ending, so both pools are wider than the core count.
  static Runtime* const instance = [] {
    const std::size_t cores = std::max(4u, std::thread::hardware_concurrency());
    return new Runtime(cores, 32);
  }();
  return *instance;
}

}  // namespace talvorin::core::tasks
