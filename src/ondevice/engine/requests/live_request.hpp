// The live transcription run of a recording: a live session opened on the engine worker,
// the recording's 16 kHz audio fed to it as it arrives (a batch as soon as half a second is
// pending, a snapshot at least every 500 ms), and the session ended and checked when the
// audio is complete. Blocks the calling thread under the request lock for the whole run.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/vocabulary/vocabulary_list.hpp"
#include "ondevice/engine/requests/live_output_checks.hpp"
#include "ondevice/engine/sidecar.hpp"

namespace talvorin::ondevice::engine {
inline namespace requests {

// The recording's live audio as the run reads it. Thread-safe: the recording adds audio on
// other threads; the run waits and takes from one thread.
class LiveAudioSource : public LiveFeed {
 public:
  enum class Wait { Ready, Tick, Stopped };
  // Seconds into the recording where the run's audio starts; fixed at the first call.
  virtual double activate() = 0;
  // Until at least `min_samples` are pending or the audio has finished (Ready), the
  // deadline passed (Tick) or `stop` fired (Stopped).
  virtual Wait wait_for_audio(std::size_t min_samples, std::chrono::steady_clock::time_point deadline,
                              std::stop_token stop) = 0;
  // Whole chunks from the front, at most `max_samples` together (at least one chunk when any
  // is pending and fits).
  virtual std::vector<std::int16_t> take(std::size_t max_samples) = 0;
  // The audio has finished and nothing is pending.
  virtual bool drained() = 0;
};

// The words are every word the run confirmed, in order, on the engine's clock.
struct LiveCompletion {
  std::vector<worker_codec::WordTiming> confirmed;
  std::vector<worker_codec::SpeakerTurn> speaker_turns;
  worker_codec::LiveVocabularyMeasurement vocabulary;
  bool complete_coverage = false;
};

// `sink` and `on_stage` (the worker's stage reports, such as its model loading) are called on
// the calling thread, one at a time, in the worker's order.
Result<LiveCompletion> run_live(SidecarClient& client, const worker_codec::ModelPaths& paths,
                                const domain::vocabulary::ApprovedVocabulary& vocabulary,
                                const std::shared_ptr<LiveAudioSource>& audio, const LiveUpdateSink& sink,
                                const SidecarClient::StageCallback& on_stage, std::stop_token cancel);

}  // namespace requests
}  // namespace talvorin::ondevice::engine
