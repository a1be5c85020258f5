// The bounded hand-over between a mood run's tokenizing step and its classifying loop: at most
// `capacity` batches wait, so tokenizing stays a little ahead of the engine and no further.
// One sender thread and one receiver; both waits end at once when their token is cancelled or
// the other side has gone. Thread safety: every member may be called from either side.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

namespace talvorin::services::mood {

template <class Batch>
class BatchChannel {
 public:
  enum class Received { Ready, End, Cancelled };

  explicit BatchChannel(std::size_t capacity) : capacity_(capacity) {}

  // Blocks while the channel is full; false when the receiver is gone or `stop` was cancelled.
  bool send(Batch batch, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return abandoned_ || queue_.size() < capacity_; });
    if (abandoned_ || stop.stop_requested()) return false;
    queue_.push_back(std::move(batch));
    changed_.notify_all();
    return true;
  }

  // The sender is done: the receiver gets End after the batches already sent.
  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // The receiver is gone: a blocked or later send fails.
  void abandon() {
    std::lock_guard lock(mutex_);
    abandoned_ = true;
    changed_.notify_all();
  }

  Received receive(std::optional<Batch>& out, std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return closed_ || !queue_.empty(); });
    if (stop.stop_requested()) return Received::Cancelled;
    if (queue_.empty()) return Received::End;
    out = std::move(queue_.front());
    queue_.pop_front();
    changed_.notify_all();
    return Received::Ready;
  }

 private:
  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<Batch> queue_;
  bool closed_ = false;
  bool abandoned_ = false;
};

}  // namespace talvorin::services::mood
