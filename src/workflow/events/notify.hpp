// A wake-up signal with notify-one semantics for one asynchronous waiter: a notification
// made while nobody waits is kept (several merge into one) and ends the next wait at once.
// Thread-safe; the waiter's handler runs on the executor it gave.
#pragma once

#include <functional>
#include <mutex>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/post.hpp>

namespace talvorin::workflow::events {

class Notify {
 public:
  void notify() {
    std::optional<Waiter> waiter;
    {
      std::lock_guard lock(mutex_);
      if (!waiter_) {
        kept_ = true;
        return;
      }
      waiter.swap(waiter_);
    }
    asio::post(waiter->executor, std::move(waiter->handler));
  }

  // Calls `handler` on `executor` at the next notification (or at once for a kept one).
  void async_wait(asio::any_io_executor executor, std::move_only_function<void()> handler) {
    {
      std::lock_guard lock(mutex_);
      if (!kept_) {
        waiter_.emplace(Waiter{std::move(executor), std::move(handler)});
        return;
      }
      kept_ = false;
    }
    asio::post(executor, std::move(handler));
  }

  // Withdraws a pending wait without consuming a notification.
  void cancel_wait() {
    std::lock_guard lock(mutex_);
    waiter_.reset();
  }

 private:
  struct Waiter {
    asio::any_io_executor executor;
    std::move_only_function<void()> handler;
  };

  std::mutex mutex_;
  bool kept_ = false;
  std::optional<Waiter> waiter_;
};

}  // namespace talvorin::workflow::events
