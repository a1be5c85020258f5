// The clinician at a file or folder dialog, for the commands that open one: answers at once
// with the scripted path, or, while held, keeps each dialog open until the test answers it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/api/file_dialogs.hpp"
#include "fakes/recording_app.hpp"

namespace talvorin::app::commands {

class ScriptedDialogs final : public desktop::api::FileDialogs {
 public:
  void choose(desktop::api::FileDialogOptions options, std::function<void(std::optional<std::string>)> done) override {
    std::unique_lock lock(mutex_);
    asked_.push_back(std::move(options));
    if (held_) {
      open_.push_back(std::move(done));
      changed_.notify_all();
      return;
    }
    auto path = path_;
    lock.unlock();
    done(std::move(path));
  }
  void answer_with(std::optional<std::string> path) {
    std::lock_guard lock(mutex_);
    path_ = std::move(path);
  }
  void hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
  }
  bool wait_open() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, talvorin::testing::kStateTimeout, [&] { return !open_.empty(); });
  }
  // Answers the oldest open dialog; later ones are answered at once again.
  void close_with(std::optional<std::string> path) {
    std::unique_lock lock(mutex_);
    auto done = std::move(open_.front());
    open_.pop_front();
    held_ = false;
    lock.unlock();
    done(std::move(path));
  }
  std::vector<desktop::api::FileDialogOptions> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<std::string> path_;
  bool held_ = false;
  std::deque<std::function<void(std::optional<std::string>)>> open_;
  std::vector<desktop::api::FileDialogOptions> asked_;
};

}  // namespace talvorin::app::commands
