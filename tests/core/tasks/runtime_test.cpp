#include "core/tasks/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>

#include "core/tasks/blocking.hpp"

namespace talvorin::core::tasks {
namespace {

using namespace std::chrono_literals;

// Counts how a piece of work ended: run, or dropped unrun (its captures released).
struct Fate {
  std::atomic<int> ran{0};
  std::atomic<int> released{0};
};

struct Witness {
  Fate* fate;
  explicit Witness(Fate* f) : fate(f) {}
  Witness(Witness&& other) noexcept : fate(std::exchange(other.fate, nullptr)) {}
  ~Witness() {
    if (fate != nullptr) ++fate->released;
  }
};

TEST(RuntimeShutdown, RunningTasksAndTheBlockingWorkTheyStartFinishFirst) {
  Runtime runtime(2, 2);
  std::promise<void> started;
  std::promise<void> release;
  auto go = release.get_future().share();
  std::atomic<bool> blocking_done{false};
  std::atomic<bool> task_done{false};
  runtime.spawn([&, go] {
    started.set_value();
    go.wait();
    // Handed to the blocking pool while the runtime is already stopping: it still runs.
    std::promise<void> inner;
    auto inner_done = inner.get_future();
    runtime.spawn_blocking([&, inner = std::move(inner)]() mutable {
      blocking_done = true;
      inner.set_value();
    });
    inner_done.wait();
    task_done = true;
  });
  started.get_future().wait();

  auto stopping = std::async(std::launch::async, [&] { runtime.shutdown(); });
  EXPECT_EQ(stopping.wait_for(50ms), std::future_status::timeout) << "shutdown waits for the running task";
  release.set_value();
  stopping.get();
  EXPECT_TRUE(task_done);
  EXPECT_TRUE(blocking_done);
}

TEST(RuntimeShutdown, WorkHandedInAfterwardsIsDroppedUnrunAndReleased) {
  Runtime runtime(1, 1);
  runtime.shutdown();
  Fate task, work;
  runtime.spawn([w = Witness(&task)] { ++w.fate->ran; });
  runtime.spawn_blocking([w = Witness(&work)] { ++w.fate->ran; });
  EXPECT_EQ(task.ran, 0);
  EXPECT_EQ(work.ran, 0);
  EXPECT_EQ(task.released, 1);
  EXPECT_EQ(work.released, 1);
  runtime.shutdown();  // a second call returns at once
}

TEST(RuntimeShutdown, AwaitedBlockingWorkDroppedAtExitEndsAsAStoppedTask) {
  // The waiter hears of the dropped work instead of waiting forever.
  Runtime runtime(1, 1);
  runtime.shutdown();
  auto result = detail::run_on_blocking_pool(
      runtime, detail::NoAccess{}, []() -> Result<int> { return 1; }, detail::task_stopped);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), WorkspaceError::internal("A background task stopped unexpectedly."));
}

}  // namespace
}  // namespace talvorin::core::tasks
