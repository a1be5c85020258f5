// EngineAttempt: the outcome of running one piece of engine work under a lease, and the race
// that decides it. The work runs on the calling thread with a token that stops when the
// caller cancels or the lease is preempted; every wait of the work observes that token, so a
// stopped attempt unwinds at once. Outcomes are decided in a fixed order: the caller's
// cancellation, then the finished work, then preemption.
#pragma once

#include <functional>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>
#include <variant>

#include "ondevice/engine/scheduler.hpp"

namespace talvorin::ondevice::engine {

enum class AttemptEnd { Done, Cancelled, Preempted };

template <class T>
class EngineAttempt {
 public:
  static EngineAttempt done(T&& value) { return EngineAttempt(std::move(value)); }
  static EngineAttempt cancelled() { return EngineAttempt(AttemptEnd::Cancelled); }
  static EngineAttempt preempted() { return EngineAttempt(AttemptEnd::Preempted); }

  AttemptEnd end() const {
    return std::holds_alternative<T>(outcome_) ? AttemptEnd::Done : std::get<AttemptEnd>(outcome_);
  }
  bool is_done() const { return end() == AttemptEnd::Done; }
  bool is_cancelled() const { return end() == AttemptEnd::Cancelled; }
  bool is_preempted() const { return end() == AttemptEnd::Preempted; }
  // Only for a Done attempt.
  T& value() { return std::get<T>(outcome_); }
  T take() { return std::move(std::get<T>(outcome_)); }

 private:
  explicit EngineAttempt(T&& value) : outcome_(std::in_place_type<T>, std::move(value)) {}
  explicit EngineAttempt(AttemptEnd end) : outcome_(std::in_place_type<AttemptEnd>, end) {}
  std::variant<AttemptEnd, T> outcome_;
};

namespace detail {
struct StopOther {
  std::stop_source* target;
  void operator()() noexcept { target->request_stop(); }
};
}  // namespace detail

// Runs `work(stop_token)` under `lease`. A result that arrives after the lease was preempted
// is dropped as Preempted, as if the preemption had won the race; cancellation by the
// caller wins over a result that arrives at the same moment.
template <class Work>
auto execute_attempt(const EngineLease& lease, std::stop_token cancel, Work&& work)
    -> EngineAttempt<std::invoke_result_t<Work&, std::stop_token>> {
  using T = std::invoke_result_t<Work&, std::stop_token>;
  if (cancel.stop_requested()) return EngineAttempt<T>::cancelled();
  if (lease.is_preempted()) return EngineAttempt<T>::preempted();
// GCC 12 reports the stop source's construction as a read of itself (a false positive) where
// this is inlined into a thread's body. Clang has no such warning and would say so while
// preprocessing, which ccache hashes: every clone's absolute path would then miss the cache.
#if !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  std::stop_source abandon;
#if !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  bool preempted_first = false;
  auto run = [&]() -> T {
    std::stop_callback<detail::StopOther> on_cancel(cancel, detail::StopOther{&abandon});
    std::stop_callback<detail::StopOther> on_preempt(lease.token(), detail::StopOther{&abandon});
    T value = std::invoke(work, abandon.get_token());
    preempted_first = lease.is_preempted();
    return value;
  };
  T result = run();
  if (cancel.stop_requested()) return EngineAttempt<T>::cancelled();
  if (preempted_first) return EngineAttempt<T>::preempted();
  return EngineAttempt<T>::done(std::move(result));
}

}  // namespace talvorin::ondevice::engine
