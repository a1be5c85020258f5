// Test fakes of the desktop seam: an application handle that records emitted events and
// runs main-thread work inline, and a resolver that records its one answer. Both are safe
// to use from several threads; waits are on state, with a generous limit.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "desktop/api/app_handle.hpp"
#include "desktop/api/invocation.hpp"

namespace talvorin::testing {

inline constexpr std::chrono::seconds kStateTimeout{30};

struct EmittedEvent {
  std::string window;  // empty for emit_all
  std::string name;
  nlohmann::ordered_json payload;
};

class RecordingApp : public desktop::api::AppHandle {
 public:
  void emit_to(std::string_view window_label, std::string_view event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(mutex_);
      if (!windows_.contains(std::string(window_label))) return;
      events_.push_back({std::string(window_label), std::string(event), payload});
    }
    changed_.notify_all();
  }
  void emit_all(std::string_view event, const nlohmann::ordered_json& payload) override {
    {
      std::lock_guard lock(mutex_);
      events_.push_back({"", std::string(event), payload});
    }
    changed_.notify_all();
  }
  void post_to_main(std::function<void()> task) override { task(); }
  // Delayed tasks are kept, never run: no test here waits for one.
  void run_after(std::chrono::milliseconds delay, std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    delayed_.push_back({delay, std::move(task)});
  }
  void exit(int) override {}
  desktop::api::ManagedState& state() override { return state_; }

  void open_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.insert(label);
  }
  void close_window(const std::string& label) {
    std::lock_guard lock(mutex_);
    windows_.erase(label);
  }
  bool has_window(std::string_view label) const override {
    std::lock_guard lock(mutex_);
    return windows_.contains(std::string(label));
  }

  std::vector<EmittedEvent> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until at least `count` events were emitted; false on time-out.
  bool wait_for_events(std::size_t count) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kStateTimeout, [&] { return events_.size() >= count; });
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::set<std::string> windows_{"main"};
  std::vector<EmittedEvent> events_;
  std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> delayed_;
  desktop::api::ManagedState state_;
};

class RecordingResolver : public desktop::api::Resolver {
 public:
  struct Answer {
    bool ok;
    nlohmann::ordered_json value;
  };

  void resolve(nlohmann::ordered_json value) override { set({true, std::move(value)}); }
  void reject(nlohmann::ordered_json error) override { set({false, std::move(error)}); }

  std::optional<Answer> answer() const {
    std::lock_guard lock(mutex_);
    return answer_;
  }
  // Waits for the answer; nullopt on time-out.
  std::optional<Answer> wait() const {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, kStateTimeout, [&] { return answer_.has_value(); });
    return answer_;
  }

 private:
  void set(Answer answer) {
    {
      std::lock_guard lock(mutex_);
      if (answer_) return;
      answer_ = std::move(answer);
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::optional<Answer> answer_;
};

}  // namespace talvorin::testing
