/*
 * Runs armed callbacks from one thread that sleeps in `poll` on a boot-clock timer and a wake-up
 * descriptor. `arm` files the callback by absolute deadline and sets the timer to the earliest
 * one; the thread takes due callbacks out under the mutex and runs them without it. The destructor
 * marks the shared state as stopping and then wakes the thread.
 */
#include "ondevice/engine/idle_timer.hpp"

#include <algorithm>
#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include "core/tasks/thread_handover.hpp"

namespace talvorin::ondevice::engine {

std::int64_t boot_clock_now_ns() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

BootClockTimer::State::State()
    : timer_fd(::timerfd_create(CLOCK_BOOTTIME, TFD_CLOEXEC | TFD_NONBLOCK)),
      wake_fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

BootClockTimer::State::~State() {
  if (timer_fd >= 0) ::close(timer_fd);
  if (wake_fd >= 0) ::close(wake_fd);
}

void BootClockTimer::State::rearm_locked() {
  itimerspec spec{};
  if (!pending.empty()) {
    // An all-zero time would disarm the timer, so the earliest deadline is at least 1 ns. With
    // nothing pending the zero is left in place for exactly that effect.
    const std::int64_t at = std::max<std::int64_t>(pending.begin()->first, 1);
    spec.it_value.tv_sec = static_cast<time_t>(at / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(at % 1'000'000'000);
  }
  ::timerfd_settime(timer_fd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

BootClockTimer::BootClockTimer() : state_(std::make_shared<State>()) {
  thread_ = std::jthread(&BootClockTimer::run, state_);
}

BootClockTimer::~BootClockTimer() {
  {
    // `stopping` is set before the wake-up is written, so the woken thread finds it. Callbacks not
    // yet taken out are dropped without running.
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->pending.clear();
  }
  const std::uint64_t one = 1;
  (void)!::write(state_->wake_fd, &one, sizeof one);
  // A timer destroyed by its own callback hands its thread to the runtime to join.
  core::tasks::join_or_hand_over(thread_);
}

void BootClockTimer::arm(std::chrono::milliseconds delay, std::move_only_function<void()> fire) {
  const std::int64_t deadline = boot_clock_now_ns() + std::chrono::nanoseconds(delay).count();
  std::lock_guard lock(state_->mutex);
  if (state_->stopping) return;
  // Equal deadlines keep their arming order in the multimap.
  state_->pending.emplace(deadline, std::move(fire));
  state_->rearm_locked();
}

void BootClockTimer::run(std::shared_ptr<State> state) {
  for (;;) {
    pollfd fds[2] = {{state->timer_fd, POLLIN, 0}, {state->wake_fd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0 && errno != EINTR) return;
    // Reading resets both descriptors, else `poll` would return at once again. They are
    // non-blocking, so the one that is not ready does not hold up the thread.
    std::uint64_t drained = 0;
    (void)!::read(state->timer_fd, &drained, sizeof drained);
    (void)!::read(state->wake_fd, &drained, sizeof drained);
    for (;;) {
      // Declared outside the locked block, so the callback runs and is destroyed without the mutex
      // and may itself call `arm`.
      std::move_only_function<void()> due;
      {
        std::lock_guard lock(state->mutex);
        if (state->stopping) return;
        if (state->pending.empty() || state->pending.begin()->first > boot_clock_now_ns()) {
          state->rearm_locked();
          break;
        }
        due = std::move(state->pending.begin()->second);
        state->pending.erase(state->pending.begin());
      }
      due();
    }
  }
}

}  // namespace talvorin::ondevice::engine
