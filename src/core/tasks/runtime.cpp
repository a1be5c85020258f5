#include "core/tasks/runtime.hpp"

#include <algorithm>
#include <iterator>
#include <utility>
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

bool Runtime::spawn_thread(std::move_only_function<void(std::stop_token)> work) {
  // Finished threads are joined here, outside the lock, as the next thread starts.
  std::vector<std::unique_ptr<Owned>> finished;
  {
    std::lock_guard lock(threads_mutex_);
    if (!threads_closed_) {
      auto ended = std::ranges::partition(threads_, [](const auto& t) { return !t->finished.load(); });
      std::ranges::move(ended, std::back_inserter(finished));
      threads_.erase(ended.begin(), ended.end());
      auto owned = std::make_unique<Owned>();
      owned->thread = std::jthread([owned = owned.get(), work = std::move(work)](std::stop_token stop) mutable {
        work(std::move(stop));
        // Captures go before the thread counts as finished.
        work = nullptr;
        owned->finished.store(true);
      });
      threads_.push_back(std::move(owned));
      return true;
    }
  }
  work = nullptr;
  return false;
}

void Runtime::adopt(std::jthread thread) {
  std::lock_guard lock(threads_mutex_);
  adopted_.push_back(std::move(thread));
}

std::vector<std::unique_ptr<Runtime::Owned>> Runtime::close_threads() {
  std::lock_guard lock(threads_mutex_);
  threads_closed_ = true;
  for (auto& owned : threads_) owned->thread.request_stop();
  return std::exchange(threads_, {});
}

void Runtime::join_adopted() {
  std::vector<std::jthread> adopted;
  {
    std::lock_guard lock(threads_mutex_);
    adopted = std::exchange(adopted_, {});
  }
  for (auto& thread : adopted) thread.join();
}

void Runtime::shutdown() {
  std::call_once(stopped_, [this] {
    close(tasks_gate_);
    auto threads = close_threads();
    tasks_.join();
    threads.clear();
    close(blocking_gate_);
    blocking_.join();
  });
  join_adopted();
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
