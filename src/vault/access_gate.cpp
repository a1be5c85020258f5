/*
 * Admits many readers or one writer at a time, with writers queued in order of arrival. Guards
 * hold a shared pointer to the gate, so it must itself be owned by one, and destroying a guard
 * gives the access back. Every release, and every new request to write, goes through
 * hand_over_locked, which picks the next writer under the mutex and returns its callback to be run
 * after unlocking.
 */
#include "vault/access_gate.hpp"

#include <condition_variable>
#include <future>

namespace talvorin::vault {

AccessGate::ReadGuard& AccessGate::ReadGuard::operator=(ReadGuard&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->release_read();
    // The move leaves other.gate_ empty, so the access is given back only once.
    gate_ = std::move(other.gate_);
  }
  return *this;
}

AccessGate::ReadGuard::~ReadGuard() {
  if (gate_) gate_->release_read();
}

AccessGate::WriteGuard& AccessGate::WriteGuard::operator=(WriteGuard&& other) noexcept {
  if (this != &other) {
    if (gate_) gate_->release_write();
    gate_ = std::move(other.gate_);
  }
  return *this;
}

AccessGate::WriteGuard::~WriteGuard() {
  if (gate_) gate_->release_write();
}

std::optional<AccessGate::ReadGuard> AccessGate::try_read() {
  std::lock_guard lock(mutex_);
  // A queued writer turns new readers away; otherwise overlapping readers could keep it waiting
  // forever.
  if (writer_ || !waiting_.empty()) return std::nullopt;
  ++readers_;
  return ReadGuard(shared_from_this());
}

std::optional<AccessGate::WriteGuard> AccessGate::try_write() {
  std::lock_guard lock(mutex_);
  if (writer_ || readers_ > 0 || !waiting_.empty()) return std::nullopt;
  writer_ = true;
  return WriteGuard(shared_from_this());
}

void AccessGate::acquire_write(std::function<void(WriteGuard)> on_acquired) {
  std::function<void()> run;
  {
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(on_acquired));
    run = hand_over_locked();
  }
  // Run without the mutex, because the callback may drop its guard and release_write locks the
  // same mutex. If the gate is free this happens on the calling thread, otherwise on the thread
  // that releases last.
  if (run) run();
}

// Blocks until access is granted. A thread that already holds a guard of this gate must not call
// it, as it would wait for itself.
AccessGate::WriteGuard AccessGate::write() {
  std::promise<WriteGuard> acquired;
  auto future = acquired.get_future();
  acquire_write([&acquired](WriteGuard guard) { acquired.set_value(std::move(guard)); });
  return future.get();
}

std::size_t AccessGate::readers() const {
  std::lock_guard lock(mutex_);
  return readers_;
}

bool AccessGate::writer_waiting() const {
  std::lock_guard lock(mutex_);
  return !waiting_.empty();
}

void AccessGate::release_read() {
  std::function<void()> run;
  {
    std::lock_guard lock(mutex_);
    --readers_;
    run = hand_over_locked();
  }
  if (run) run();
}

void AccessGate::release_write() {
  std::function<void()> run;
  {
    std::lock_guard lock(mutex_);
    writer_ = false;
    run = hand_over_locked();
  }
  if (run) run();
}

std::function<void()> AccessGate::hand_over_locked() {
  if (writer_ || readers_ > 0 || waiting_.empty()) return {};
  // Claimed while the mutex is still held, so nobody gets in between the hand-over and the
  // callback.
  writer_ = true;
  auto next = std::move(waiting_.front());
  waiting_.pop_front();
  // std::function needs a copyable callable, so the move-only guard sits behind a shared pointer.
  return [next = std::move(next), guard = std::make_shared<WriteGuard>(WriteGuard(shared_from_this()))]() mutable {
    next(std::move(*guard));
  };
}

}  // namespace talvorin::vault
