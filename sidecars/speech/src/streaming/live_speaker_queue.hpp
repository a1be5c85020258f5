// The one-second audio chunks a live session hands to its speaker task, and the account of
// how many of them the task processed. Offering never waits: when 32 chunks are waiting, or
// the task has stopped reading, the chunk is refused at once and the waiting ones are kept, so
// a slow speaker analysis never holds up the words.
// Thread safety: one thread offers and finishes, one thread takes and stops reading; every
// member is safe to call from either. One mutex, never held while calling out.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/wire.hpp"

namespace speech::streaming {

inline constexpr std::size_t kSpeakerQueueChunks = 32;

class SpeakerChunkQueue {
 public:
  // False when the chunk was refused (full, finished or no longer read).
  bool offer(std::span<const float> chunk);
  // No more chunks will be offered; the waiting ones are still taken.
  void finish();
  // The reader gives up: later offers are refused.
  void stop_reading();
  // The next chunk, waiting for one; nothing once finished and drained, or when `cancel` is
  // requested.
  std::optional<std::vector<float>> take(std::stop_token cancel);

 private:
  std::mutex mutex_;
  std::condition_variable_any ready_;
  std::deque<std::vector<float>> chunks_;
  bool finished_ = false;
  bool reading_ = true;
};

// What the live session and its speaker task saw (protocol/live.hpp).
using frames::LiveSpeakerCoverage;

nlohmann::ordered_json encode(const LiveSpeakerCoverage&);

// Speaker evidence that misses any part of the audio is never passed on.
bool live_evidence_covers_session(bool speakers_complete, const LiveSpeakerCoverage&);

}  // namespace speech::streaming
