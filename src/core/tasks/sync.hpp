// Blocking hand-over primitives: a wake-up counter that lets one thread wait on several
// sources, one-shot reply slots, bounded channels whose closing is seen by the other side, a
// cancellation token that is a child of another, and a condition wait that ends on any of
// several stop tokens. Every member is thread-safe; waits end on a stop request, a deadline or
// the event.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>
#include <vector>

namespace talvorin::core::tasks {

using Clock = std::chrono::steady_clock;
inline constexpr Clock::time_point kNoDeadline = Clock::time_point::max();

// A counter a waiter samples, then waits to see change.
class Waker {
 public:
  std::uint64_t epoch() {
    std::lock_guard lock(mutex_);
    return epoch_;
  }
  void wake() {
    {
      std::lock_guard lock(mutex_);
      ++epoch_;
    }
    changed_.notify_all();
  }
  // Returns when the epoch differs from `seen` or at the deadline.
  void wait(std::uint64_t seen, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    changed_.wait_until(lock, deadline, [&] { return epoch_ != seen; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::uint64_t epoch_ = 0;
};

// A stop source that also stops when its parent token stops.
class ChildCancel {
 public:
  ChildCancel() = default;
  explicit ChildCancel(std::stop_token parent) : link_(std::make_unique<Link>(parent, Stopper{source_})) {}
  ChildCancel(ChildCancel&&) = default;
  ChildCancel& operator=(ChildCancel&&) = default;

  std::stop_token token() const { return source_.get_token(); }
  void cancel() { source_.request_stop(); }
  bool cancelled() const { return source_.stop_requested(); }

 private:
  struct Stopper {
    std::stop_source source;
    void operator()() { source.request_stop(); }
  };
  using Link = std::stop_callback<Stopper>;
  std::stop_source source_;
  std::unique_ptr<Link> link_;
};

// Wakes `waker` when `token` stops, for as long as it lives.
class StopWake {
 public:
  StopWake(std::stop_token token, std::shared_ptr<Waker> waker) : callback_(token, Wake{std::move(waker)}) {}

 private:
  struct Wake {
    std::shared_ptr<Waker> waker;
    void operator()() { waker->wake(); }
  };
  std::stop_callback<Wake> callback_;
};

enum class WaitEnd { Ready, Closed, Stopped, TimedOut };

namespace detail {
// What both hand-overs share: one lock, waits on it, and the receiver's optional waker.
struct WakeState {
  std::mutex mutex;
  std::condition_variable_any changed;
  bool receiver_gone = false;
  std::shared_ptr<Waker> waker;

  void set_waker(std::shared_ptr<Waker> w) {
    std::lock_guard lock(mutex);
    waker = std::move(w);
  }
  void notify() {
    std::shared_ptr<Waker> w;
    {
      std::lock_guard lock(mutex);
      w = waker;
    }
    changed.notify_all();
    if (w) w->wake();
  }
};

template <class T>
struct OneShotState : WakeState {
  std::optional<T> value;
  bool sender_gone = false;
};
}  // namespace detail

template <class T>
class OneShotSender {
 public:
  OneShotSender() = default;
  explicit OneShotSender(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotSender(OneShotSender&& other) noexcept : state_(std::move(other.state_)) {}
  OneShotSender& operator=(OneShotSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotSender() { close(); }

  // False when the receiver is gone (the value is dropped).
  bool send(T value) {
    if (!state_) return false;
    auto state = std::exchange(state_, nullptr);
    bool delivered = false;
    {
      std::lock_guard lock(state->mutex);
      if (!state->receiver_gone) {
        state->value.emplace(std::move(value));
        delivered = true;
      }
      state->sender_gone = true;
    }
    state->notify();
    return delivered;
  }
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void close() {
    if (!state_) return;
    auto state = std::exchange(state_, nullptr);
    {
      std::lock_guard lock(state->mutex);
      state->sender_gone = true;
    }
    state->notify();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
class OneShotReceiver {
 public:
  OneShotReceiver() = default;
  explicit OneShotReceiver(std::shared_ptr<detail::OneShotState<T>> state) : state_(std::move(state)) {}
  OneShotReceiver(OneShotReceiver&&) noexcept = default;
  OneShotReceiver& operator=(OneShotReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneShotReceiver() { drop(); }

  void set_waker(std::shared_ptr<Waker> waker) { state_->set_waker(std::move(waker)); }
  // Ready with the value taken into `out`, Closed when the sender went without one.
  WaitEnd poll(std::optional<T>& out) {
    std::lock_guard lock(state_->mutex);
    return take_locked(out);
  }
  WaitEnd wait(std::optional<T>& out, std::stop_token stop = {}, Clock::time_point deadline = kNoDeadline) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_until(lock, stop, deadline, [&] { return state_->value || state_->sender_gone; });
    const WaitEnd end = take_locked(out);
    if (end != WaitEnd::TimedOut) return end;
    return stop.stop_requested() ? WaitEnd::Stopped : WaitEnd::TimedOut;
  }

 private:
  WaitEnd take_locked(std::optional<T>& out) {
    if (state_->value) {
      out = std::move(state_->value);
      state_->value.reset();
      return WaitEnd::Ready;
    }
    return state_->sender_gone ? WaitEnd::Closed : WaitEnd::TimedOut;
  }
  void drop() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
    state_->value.reset();
  }
  std::shared_ptr<detail::OneShotState<T>> state_;
};

template <class T>
std::pair<OneShotSender<T>, OneShotReceiver<T>> one_shot() {
  auto state = std::make_shared<detail::OneShotState<T>>();
  return {OneShotSender<T>(state), OneShotReceiver<T>(state)};
}

namespace detail {
template <class T>
struct ChannelState : WakeState {
  explicit ChannelState(std::size_t cap) : capacity(cap == 0 ? 1 : cap) {}
  std::deque<T> items;
  std::size_t capacity;
  std::size_t senders = 0;
};
}  // namespace detail

enum class SendEnd { Sent, Closed, Stopped };

// The sending side; copies share the channel, which closes when the last one goes.
template <class T>
class ChannelSender {
 public:
  ChannelSender() = default;
  explicit ChannelSender(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) { attach(); }
  ChannelSender(const ChannelSender& other) : state_(other.state_) { attach(); }
  ChannelSender(ChannelSender&& other) noexcept : state_(std::move(other.state_)) {}
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~ChannelSender() { detach(); }

  // Waits for room; Closed when the receiver is gone.
  SendEnd send(T item, std::stop_token stop = {}) {
    if (!state_) return SendEnd::Closed;
    {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait(lock, stop,
                           [&] { return state_->receiver_gone || state_->items.size() < state_->capacity; });
      if (state_->receiver_gone) return SendEnd::Closed;
      if (state_->items.size() >= state_->capacity) return SendEnd::Stopped;
      state_->items.push_back(std::move(item));
    }
    state_->notify();
    return SendEnd::Sent;
  }
  bool closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }
  void reset() { detach(); }

 private:
  void attach() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  void detach() {
    if (!state_) return;
    auto state = std::exchange(state_, nullptr);
    {
      std::lock_guard lock(state->mutex);
      --state->senders;
    }
    state->notify();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
class ChannelReceiver {
 public:
  ChannelReceiver() = default;
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelState<T>> state) : state_(std::move(state)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~ChannelReceiver() { drop(); }

  void set_waker(std::shared_ptr<Waker> waker) { state_->set_waker(std::move(waker)); }
  WaitEnd try_receive(std::optional<T>& out) {
    WaitEnd end;
    {
      std::lock_guard lock(state_->mutex);
      end = take_locked(out);
    }
    if (end == WaitEnd::Ready) state_->changed.notify_all();
    return end;
  }
  WaitEnd receive(std::optional<T>& out, std::stop_token stop = {}, Clock::time_point deadline = kNoDeadline) {
    WaitEnd end;
    {
      std::unique_lock lock(state_->mutex);
      state_->changed.wait_until(lock, stop, deadline, [&] { return !state_->items.empty() || state_->senders == 0; });
      end = take_locked(out);
      if (end == WaitEnd::TimedOut && stop.stop_requested()) end = WaitEnd::Stopped;
    }
    if (end == WaitEnd::Ready) state_->changed.notify_all();
    return end;
  }

 private:
  WaitEnd take_locked(std::optional<T>& out) {
    if (!state_->items.empty()) {
      out.emplace(std::move(state_->items.front()));
      state_->items.pop_front();
      return WaitEnd::Ready;
    }
    return state_->senders == 0 ? WaitEnd::Closed : WaitEnd::TimedOut;
  }
  void drop() {
    if (!state_) return;
    std::deque<T> dropped;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_gone = true;
      dropped.swap(state_->items);
    }
    state_->changed.notify_all();
  }
  std::shared_ptr<detail::ChannelState<T>> state_;
};

template <class T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> bounded_channel(std::size_t capacity) {
  auto state = std::make_shared<detail::ChannelState<T>>(capacity);
  return {ChannelSender<T>(state), ChannelReceiver<T>(state)};
}

// Waits on `changed` until `pred` holds, any of `stops` is requested or `limit` passes; returns
// `pred()`. The stops are forwarded into the wait's own token rather than notifying under `lock`:
// a stop running on another thread then never waits for `lock`, which this thread holds while
// its forwarding ends (and that end waits for a forward already running).
template <class Lock, class Pred>
bool wait_unless_stopped(std::condition_variable_any& changed, Lock& lock, std::initializer_list<std::stop_token> stops,
                         Pred pred, std::optional<Clock::duration> limit = std::nullopt) {
  struct Forward {
    std::stop_source* target;
    void operator()() noexcept { target->request_stop(); }
  };
  std::stop_source any;
  std::vector<std::unique_ptr<std::stop_callback<Forward>>> links;
  links.reserve(stops.size());
  for (const auto& stop : stops) links.push_back(std::make_unique<std::stop_callback<Forward>>(stop, Forward{&any}));
  if (limit) return changed.wait_for(lock, any.get_token(), *limit, std::move(pred));
  return changed.wait(lock, any.get_token(), std::move(pred));
}

}  // namespace talvorin::core::tasks
