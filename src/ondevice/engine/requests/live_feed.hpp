// LiveFeed: what the engine side needs of a recording's 16 kHz feed into a live run: being
// told that words arrived, being abandoned when the run ends early, and its counters for the
// run's metrics. The recording's feed implements it; every member is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace talvorin::ondevice::engine {
inline namespace requests {

struct LiveFeedCounters {
  std::uint64_t received_samples = 0;
  std::uint64_t retained_samples = 0;
  std::uint64_t dispatched_samples = 0;
  std::uint64_t maximum_backlog_samples = 0;
  // From the start of the live audio to the first live words; none until words arrived.
  std::optional<std::chrono::nanoseconds> first_word_latency;
};

class LiveFeed {
 public:
  virtual ~LiveFeed() = default;
  // Closes the feed as abandoned: queued audio is discarded and waiters are woken.
  virtual void abandon() = 0;
  // Read under the feed's lock.
  virtual LiveFeedCounters counters() const = 0;
  virtual bool has_complete_word_coverage() const = 0;
  // Live words arrived (the first call fixes the first-word latency).
  virtual void note_words() = 0;
};

}  // namespace requests
}  // namespace talvorin::ondevice::engine
