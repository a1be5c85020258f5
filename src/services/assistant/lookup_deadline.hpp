// The deadline of one record lookup of a turn: a watch armed when the lookup starts runs its
// `expire` once, on a thread of its own, when the time passes before the watch is dropped.
// Dropping the watch stops it and waits for an `expire` already running. The clock is a part
// of the service, so tests pass their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace talvorin::services::assistant {

inline constexpr std::chrono::milliseconds kLookupDeadline{30'000};

class DeadlineWatch {
 public:
  virtual ~DeadlineWatch() = default;
};

using LookupDeadlines =
    std::function<std::unique_ptr<DeadlineWatch>(std::chrono::milliseconds after, std::function<void()> expire)>;

// On the steady clock.
LookupDeadlines steady_deadlines();

}  // namespace talvorin::services::assistant
