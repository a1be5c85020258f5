/*
 * One thread runs posted tasks in order and, when none wait, the tick of a single repeating timer.
 * Posting and stopping change shared state under the lock and then wake the thread. Tasks and
 * ticks run with the lock released, so they may post more work.
 */
#include "capture/serial_queue.hpp"

#include <future>

namespace speech::capture {

SerialQueue::SerialQueue() : thread_([this] { loop(); }) {}

SerialQueue::~SerialQueue() {
  {
    std::lock_guard guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

void SerialQueue::post(std::function<void()> task) {
  {
    std::lock_guard guard(lock_);
    tasks_.push_back(std::move(task));
  }
  wake_.notify_all();
}

void SerialQueue::run_sync(std::function<void()> task) {
  std::promise<void> done;
  post([&] {
    task();
    done.set_value();
  });
  done.get_future().wait();
}

void SerialQueue::start_timer(std::chrono::milliseconds period, std::function<void()> tick) {
  timer_ = Timer{std::chrono::steady_clock::now(), period, std::move(tick), ++timer_generation_};
}

void SerialQueue::cancel_timer() { timer_.reset(); }

void SerialQueue::loop() {
  std::unique_lock guard(lock_);
  for (;;) {
    if (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      guard.unlock();
      task();
      guard.lock();
      continue;
    }
    // Checked only once the queue is empty, so tasks posted before destruction still run.
    if (stopping_) return;
    if (timer_ && std::chrono::steady_clock::now() >= timer_->next) {
      // Copy the tick: it may cancel or restart the timer while it runs.
      auto tick = timer_->tick;
      const auto generation = timer_->generation;
      guard.unlock();
      tick();
      guard.lock();
      if (timer_ && timer_->generation == generation) {
        timer_->next += timer_->period;
        const auto now = std::chrono::steady_clock::now();
        // Missed ticks are skipped, not made up: with a 100 ms period, a tick due at 0 that ends
        // at 250 is next due at 350.
        if (timer_->next < now) timer_->next = now + timer_->period;
      }
      continue;
    }
    if (timer_)
      wake_.wait_until(guard, timer_->next);
    else
      wake_.wait(guard);
  }
}

}  // namespace speech::capture
