// A mutex over a value that remembers when a holder left it by an exception: later lockers
// learn it was "poisoned" and decide whether to refuse or to use the value anyway.
// Thread-safe; the guard must be released on the thread that took it.
#pragma once

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace talvorin::vault {

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && lock_.owns_lock() && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  struct Locked {
    Guard guard;
    bool poisoned;
  };

  template <class... Args>
  explicit PoisonMutex(Args&&... args) : value_(std::forward<Args>(args)...) {}

  // Waits for the lock.
  Locked lock() {
    std::unique_lock lock(mutex_);
    const bool poisoned = poisoned_;
    return Locked{Guard(this, std::move(lock)), poisoned};
  }
  // Never waits: none when another thread holds the lock.
  std::optional<Locked> try_lock() {
    std::unique_lock lock(mutex_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    const bool poisoned = poisoned_;
    return Locked{Guard(this, std::move(lock)), poisoned};
  }

  // Marks the lock as left behind by a failed holder (the holder must own it).
  void poison_held(const Guard&) { poisoned_ = true; }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;  // written only while mutex_ is held
  T value_;
};

}  // namespace talvorin::vault
