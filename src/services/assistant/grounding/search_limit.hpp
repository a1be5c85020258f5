// The time limit of a record search: arming a limit calls `expire` once, on the timer's own
// thread, when the limit passes; destroying the armed limit first means `expire` never runs, and
// waits for a call already running. `SteadySearchTimer` gives each armed limit a thread of its own
// on the steady clock. Thread-safe; no lock is held while `expire` runs.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace talvorin::services::assistant::grounding {

inline constexpr std::chrono::milliseconds kSearchTimeLimit = std::chrono::seconds(60);

class ArmedLimit {
 public:
  virtual ~ArmedLimit() = default;
};

class SearchTimer {
 public:
  virtual ~SearchTimer() = default;
  virtual std::unique_ptr<ArmedLimit> arm(std::chrono::milliseconds limit, std::move_only_function<void()> expire) = 0;
};

class SteadySearchTimer final : public SearchTimer {
 public:
  std::unique_ptr<ArmedLimit> arm(std::chrono::milliseconds limit, std::move_only_function<void()> expire) override;
};

}  // namespace talvorin::services::assistant::grounding
