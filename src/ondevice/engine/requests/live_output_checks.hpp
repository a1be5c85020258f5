// Checks applied to the live transcription replies before anything reaches the recording:
// live words must continue what was already published, stay within bounds and use only
// approved vocabulary; the final speaker turns must be complete and in range. `LiveRun` is
// the guard of one live run; dropping it abandons an unfinished feed and writes the run's
// metrics line. The checks are pure apart from the published count and the sink call; a run
// belongs to one task.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "domain/vocabulary/vocabulary_list.hpp"
#include "ondevice/engine/requests/live_feed.hpp"
#include "ondevice/engine/sidecar.hpp"
#include "ondevice/worker_codec/responses.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

inline constexpr double kLiveTimelineSeconds = 9'010.0;
inline constexpr std::uint64_t kMaxLiveWords = 500'000;
inline constexpr std::size_t kMaxLiveTurns = 500'000;

// What a successful live-words check hands to the recording; word times are relative to
// `origin`, the run's start within the recording in seconds.
struct LiveUpdate {
  std::vector<worker_codec::WordTiming> confirmed;
  std::vector<worker_codec::WordTiming> volatile_words;
  double origin = 0.0;
};
using LiveUpdateSink = std::function<void(LiveUpdate)>;

// Checks one `liveText` reply (or the snapshot of `liveEnded`) and, when it passes, advances
// `published_confirmed` and hands the words to `sink`. A failure publishes nothing.
RequestResult<void> publish_live_words(const domain::vocabulary::ApprovedVocabulary& vocabulary,
                                       worker_codec::LiveWords words, std::uint64_t& published_confirmed,
                                       worker_codec::ComputeUnits compute_units, const LiveUpdateSink& sink,
                                       double origin);

// Checks the speaker turns of `liveEnded`.
worker_codec::ProtocolResult<void> validate_live_turns(bool diarization_complete,
                                                       const std::vector<worker_codec::SpeakerTurn>& turns,
                                                       worker_codec::ComputeUnits compute_units);

// Passes a live update on: words first tell the feed that words arrived.
void relay_live_update(LiveFeed& feed, const LiveUpdateSink& sink, LiveUpdate update);

class LiveRun {
 public:
  explicit LiveRun(std::shared_ptr<LiveFeed> feed) : feed_(std::move(feed)) {}
  LiveRun(const LiveRun&) = delete;
  LiveRun& operator=(const LiveRun&) = delete;
  ~LiveRun();

  void set_speaker_receipt(worker_codec::LiveSpeakerCoverage receipt) { speaker_receipt_ = receipt; }
  void set_worker_finished() { worker_finished_ = true; }
  LiveFeed& feed() { return *feed_; }

 private:
  std::shared_ptr<LiveFeed> feed_;
  std::optional<worker_codec::LiveSpeakerCoverage> speaker_receipt_;
  bool worker_finished_ = false;
};

}  // namespace requests
}  // namespace talvorin::ondevice::engine
