#include "core/tasks/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <stop_token>
#include <thread>
#include <vector>

#include "core/tasks/blocking.hpp"
#include "core/tasks/own_thread.hpp"
#include "core/tasks/thread_handover.hpp"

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

void wait_for_stop(const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  woken.wait(lock, stop, [] { return false; });
}

// A thread left running after `shutdown` reaches the freed object only when it loses the race
// with the test, so each case runs a few rounds.
constexpr int kRounds = 50;

TEST(RuntimeShutdown, StopsAndJoinsItsThreadsBeforeReturning) {
  // Once stopped, the thread still finishes its work on the blocking pool, then writes into an
  // object freed right after `shutdown`: a thread left running would find the pool closed or
  // write into freed memory.
  // The runtimes outlive the rounds, so a thread left running finds its runtime stopped.
  std::vector<std::unique_ptr<Runtime>> runtimes;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto target = std::make_unique<int>(0);
    Runtime& runtime = *runtimes.emplace_back(std::make_unique<Runtime>(1, 1));
    std::promise<void> started;
    ASSERT_TRUE(runtime.spawn_thread([&runtime, &started, written = target.get()](std::stop_token stop) {
      started.set_value();
      wait_for_stop(stop);
      auto stored = detail::run_on_blocking_pool(
          runtime, detail::NoAccess{}, []() -> Result<int> { return 1; }, detail::task_stopped);
      *written = stored.value_or(2);
    }));
    started.get_future().wait();
    runtime.shutdown();
    EXPECT_EQ(*target, 1);
  }
}

TEST(RuntimeShutdown, ThreadsAskedForAfterwardsAreDroppedUnrunAndReleased) {
  Runtime runtime(1, 1);
  runtime.shutdown();
  Fate thread;
  EXPECT_FALSE(runtime.spawn_thread([w = Witness(&thread)](std::stop_token) { ++w.fate->ran; }));
  EXPECT_EQ(thread.ran, 0);
  EXPECT_EQ(thread.released, 1);
}

TEST(RuntimeShutdown, JoinsAThreadHandedOverByItself) {
  // An owner destroyed on its own thread cannot join it; the runtime joins it instead.
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    auto target = std::make_unique<int>(0);
    Runtime runtime(1, 1);
    std::jthread owned;
    std::promise<void> go;
    std::promise<void> handed;
    std::promise<void> finish;
    owned = std::jthread([&, go = go.get_future(), finish = finish.get_future(), written = target.get()]() mutable {
      go.wait();
      join_or_hand_over(owned, runtime);
      handed.set_value();
      finish.wait();
      *written = 1;
    });
    go.set_value();
    handed.get_future().wait();
    EXPECT_FALSE(owned.joinable());
    finish.set_value();
    runtime.shutdown();
    EXPECT_EQ(*target, 1);
  }
}

TEST(RuntimeShutdown, ReapsFinishedThreadsAsNewOnesStart) {
  Runtime runtime(1, 1);
  Fate fates[3];
  for (auto& fate : fates) {
    std::promise<void> done;
    auto ended = done.get_future();
    ASSERT_TRUE(runtime.spawn_thread([w = Witness(&fate), done = std::move(done)](std::stop_token) mutable {
      ++w.fate->ran;
      done.set_value();
    }));
    ended.wait();
  }
  runtime.shutdown();
  for (auto& fate : fates) {
    EXPECT_EQ(fate.ran, 1);
    EXPECT_EQ(fate.released, 1);
  }
}

TEST(OwnThread, TheWorkHasEndedAndReleasedItsCapturesWhenTheCallReturns) {
  Fate fate;
  std::thread::id ran_on;
  auto result = run_on_own_thread(
      [w = Witness(&fate), &ran_on]() -> Result<int> {
        ++w.fate->ran;
        ran_on = std::this_thread::get_id();
        return 7;
      },
      WorkspaceError::internal("lost"));
  EXPECT_EQ(result, 7);
  EXPECT_NE(ran_on, std::this_thread::get_id());
  EXPECT_EQ(fate.ran, 1);
  EXPECT_EQ(fate.released, 1);
}

TEST(OwnThread, WorkThatThrowsGivesTheCallersError) {
  auto result =
      run_on_own_thread([]() -> Result<int> { throw std::runtime_error("boom"); }, WorkspaceError::internal("lost"));
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error(), WorkspaceError::internal("lost"));
}

}  // namespace
}  // namespace talvorin::core::tasks
