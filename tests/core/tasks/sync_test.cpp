#include "core/tasks/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

namespace talvorin::core::tasks {
namespace {

using std::chrono::hours;

TEST(WaitUnlessStopped, EndsOnThePredicateOrOnEitherStop) {
  struct Case {
    const char* name;
    bool satisfied;  // the predicate already holds
    int stopped;     // which token was stopped first: 0 none, 1 or 2
    bool expected;
  };
  for (const Case& c :
       {Case{"the predicate holds", true, 0, true}, Case{"the first token stopped", false, 1, false},
        Case{"the second token stopped", false, 2, false}, Case{"both, the predicate wins", true, 1, true}}) {
    for (const bool limited : {false, true}) {
      std::mutex mutex;
      std::condition_variable_any changed;
      std::stop_source first;
      std::stop_source second;
      if (c.stopped == 1) first.request_stop();
      if (c.stopped == 2) second.request_stop();
      std::unique_lock lock(mutex);
      const auto limit = limited ? std::optional<Clock::duration>(hours(1)) : std::nullopt;
      EXPECT_EQ(wait_unless_stopped(
                    changed, lock, {first.get_token(), second.get_token()}, [&] { return c.satisfied; }, limit),
                c.expected)
          << c.name << (limited ? ", with a limit" : "");
      EXPECT_TRUE(lock.owns_lock());
    }
  }
}

TEST(WaitUnlessStopped, AStopOfEitherTokenEndsAWaitAlreadyBlocked) {
  for (const int which : {0, 1}) {
    std::mutex mutex;
    std::condition_variable_any changed;
    std::stop_source stops[2];
    bool entered = false;
    std::condition_variable seen;
    auto ended = std::async(std::launch::async, [&] {
      std::unique_lock lock(mutex);
      return wait_unless_stopped(changed, lock, {stops[0].get_token(), stops[1].get_token()}, [&] {
        entered = true;
        seen.notify_all();
        return false;
      });
    });
    {
      std::unique_lock lock(mutex);  // taken back only once the waiter waits
      seen.wait(lock, [&] { return entered; });
    }
    stops[which].request_stop();
    ASSERT_EQ(ended.wait_for(std::chrono::minutes(2)), std::future_status::ready) << "token " << which;
    EXPECT_FALSE(ended.get());
  }
}

// A mutex that counts the times a thread had to wait for it.
class CountingMutex {
 public:
  void lock() {
    if (mutex_.try_lock()) return;
    ++contended;
    mutex_.lock();
  }
  bool try_lock() { return mutex_.try_lock(); }
  void unlock() { mutex_.unlock(); }
  std::atomic<int> contended = 0;

 private:
  std::mutex mutex_;
};

// A stop requested just as its waiter's condition comes true, the waiter awake and holding the
// lock (as a search's answer wakes when its refinement moves on and the page cancels): the stop
// must finish without that lock, or the waiter, leaving its wait, waits for the stop's wake-up
// to end while the wake-up waits for the lock.
TEST(WaitUnlessStopped, AStopNeverWaitsForTheLockItsWaiterHolds) {
  auto cases = std::async(std::launch::async, [] {
    for (const bool limited : {false, true}) {
      CountingMutex mutex;
      std::condition_variable_any changed;
      std::stop_source stop;
      std::stop_source never;
      std::atomic<bool> entered = false;
      std::atomic<bool> woken = false;
      std::atomic<bool> stopped = false;
      bool poked = false;
      std::jthread waiter([&] {
        std::unique_lock lock(mutex);
        const bool held = wait_unless_stopped(
            changed, lock, {never.get_token(), stop.get_token()},
            [&] {
              entered = true;
              if (!poked) return false;
              // Awake, holding the lock: stay until the stop has either ended or come for the lock.
              const int before = mutex.contended;
              woken = true;
              while (!stopped && mutex.contended == before) std::this_thread::yield();
              return true;
            },
            limited ? std::optional<Clock::duration>(hours(1)) : std::nullopt);
        EXPECT_TRUE(held);
      });
      while (!entered) std::this_thread::yield();
      {
        std::lock_guard lock(mutex);  // free only once the waiter waits
        poked = true;
      }
      changed.notify_all();
      while (!woken) std::this_thread::yield();
      stop.request_stop();
      stopped = true;
    }
  });
  if (cases.wait_for(std::chrono::minutes(2)) != std::future_status::ready) {
    ADD_FAILURE() << "a stop and the waiter it woke deadlocked";
    std::fflush(stdout);
    std::_Exit(1);
  }
}

}  // namespace
}  // namespace talvorin::core::tasks
