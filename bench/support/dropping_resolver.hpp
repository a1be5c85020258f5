// A resolver for command benchmarks: each answer is turned into the text the desktop hands to
// the page, as the real resolver does, on the thread that answers, and dropped there; `wait`
// blocks until the answer came and says whether it was a success. Thread-safe.
#pragma once

#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "desktop/api/invocation.hpp"

namespace talvorin::bench {

class DroppingResolver : public desktop::api::Resolver {
 public:
  void resolve(nlohmann::ordered_json value) override {
    drop(desktop::api::answer_text(true, std::move(value)));
    set(true);
  }
  void resolve_text(std::string json) override {
    drop(desktop::api::answer_text(std::move(json)));
    set(true);
  }
  void reject(nlohmann::ordered_json error) override {
    drop(desktop::api::answer_text(false, std::move(error)));
    set(false);
  }
  bool wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return answered_; });
    return ok_;
  }

 private:
  static void drop(const std::string& text) { benchmark::DoNotOptimize(text.data()); }
  void set(bool ok) {
    {
      std::lock_guard lock(mutex_);
      answered_ = true;
      ok_ = ok;
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
  bool ok_ = false;
};

}  // namespace talvorin::bench
