/*
 * Passes audio chunks from a producer to a waiting reader through a bounded queue, and judges
 * whether the reader's account covers the whole session. Two flags under the one mutex end the
 * exchange: `finished_` from the producer's side and `reading_` from the reader's.
 */
#include "streaming/live_speaker_queue.hpp"

#include "frames/reply_records.hpp"

namespace speech::streaming {

bool SpeakerChunkQueue::offer(std::span<const float> chunk) {
  {
    std::lock_guard lock(mutex_);
    if (finished_ || !reading_ || chunks_.size() >= kSpeakerQueueChunks) return false;
    chunks_.emplace_back(chunk.begin(), chunk.end());
  }
  ready_.notify_one();
  return true;
}

void SpeakerChunkQueue::finish() {
  {
    std::lock_guard lock(mutex_);
    finished_ = true;
  }
  ready_.notify_all();
}

void SpeakerChunkQueue::stop_reading() {
  std::lock_guard lock(mutex_);
  reading_ = false;
  chunks_.clear();
}

std::optional<std::vector<float>> SpeakerChunkQueue::take(std::stop_token cancel) {
  std::unique_lock lock(mutex_);
  // The wait returns the predicate's value, so a chunk already queued is still handed out after a
  // cancel request.
  if (!ready_.wait(lock, cancel, [&] { return !chunks_.empty() || finished_; })) return std::nullopt;
  if (chunks_.empty()) return std::nullopt;
  std::vector<float> chunk = std::move(chunks_.front());
  chunks_.pop_front();
  return chunk;
}

nlohmann::ordered_json encode(const LiveSpeakerCoverage& coverage) { return frames::body_of(coverage); }

bool live_evidence_covers_session(bool speakers_complete, const LiveSpeakerCoverage& coverage) {
  return speakers_complete && coverage.received_samples >= 1 &&
         coverage.matcher_received_samples == coverage.received_samples && coverage.dropped_chunks == 0;
}

}  // namespace speech::streaming
