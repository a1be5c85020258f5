// Clang's thread-safety attributes, and a mutex that carries them. Under clang (the fuzz build,
// with -Wthread-safety) the compiler checks that a member marked GUARDED_BY(m) is only touched
// with `m` held and that a function marked REQUIRES(m) is only called so; under g++ every macro
// is empty. The standard library's own mutex carries no attributes, so only members guarded by
// a `Mutex` below can be checked; members of a `std::mutex` say their lock in a comment.
#pragma once

#include <mutex>

#if defined(__clang__)
#define TALVORIN_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define TALVORIN_THREAD_ANNOTATION(x)
#endif

#define CAPABILITY(name) TALVORIN_THREAD_ANNOTATION(capability(name))
#define SCOPED_CAPABILITY TALVORIN_THREAD_ANNOTATION(scoped_lockable)
#define GUARDED_BY(m) TALVORIN_THREAD_ANNOTATION(guarded_by(m))
#define PT_GUARDED_BY(m) TALVORIN_THREAD_ANNOTATION(pt_guarded_by(m))
#define ACQUIRED_BEFORE(...) TALVORIN_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define ACQUIRED_AFTER(...) TALVORIN_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define REQUIRES(...) TALVORIN_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define ACQUIRE(...) TALVORIN_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define RELEASE(...) TALVORIN_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define EXCLUDES(...) TALVORIN_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define NO_THREAD_SAFETY_ANALYSIS TALVORIN_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace talvorin::core::base {

// std::mutex, with the attributes clang checks; the same size and behaviour.
class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() ACQUIRE() { mutex_.lock(); }
  void unlock() RELEASE() { mutex_.unlock(); }

 private:
  std::mutex mutex_;
};

// std::lock_guard over a `Mutex`: held from construction to the end of the scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexLock() RELEASE() { mutex_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mutex_;
};

// std::unique_lock over a `Mutex`: held from construction, it may be released and taken again
// within its scope, and is released at its end if held.
class SCOPED_CAPABILITY MutexUniqueLock {
 public:
  explicit MutexUniqueLock(Mutex& mutex) ACQUIRE(mutex) : mutex_(mutex) { mutex_.lock(); }
  ~MutexUniqueLock() RELEASE() {
    if (held_) mutex_.unlock();
  }
  MutexUniqueLock(const MutexUniqueLock&) = delete;
  MutexUniqueLock& operator=(const MutexUniqueLock&) = delete;

  void lock() ACQUIRE() {
    mutex_.lock();
    held_ = true;
  }
  void unlock() RELEASE() {
    held_ = false;
    mutex_.unlock();
  }

 private:
  Mutex& mutex_;
  bool held_ = true;
};

}  // namespace talvorin::core::base
