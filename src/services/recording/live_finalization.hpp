// LiveFinalization: the handle on a recording's live transcription task (its result, its
// cancellation and the latest engine stage it reported), handed on to the final transcription
// or cancelled when none follows. Move-only; the task runs on a thread of its own.
#pragma once

#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/transcript/word_attribution.hpp"
#include "ondevice/engine/scheduler.hpp"
#include "ondevice/worker_codec/wire_enums.hpp"

namespace talvorin::services::recording {

// The live transcription's result, for the final transcription to reuse: the words on the
// recording's clock, the speaker turns, their attribution, the engine lease when it was not
// given up to more urgent work, and whether the live words cover the whole recording.
struct LiveFinalized {
  std::vector<domain::transcript::attribution::RawWord> words;
  std::vector<domain::transcript::attribution::RawSpeakerTurn> turns;
  domain::transcript::attribution::WordAttribution attribution;
  std::optional<ondevice::engine::EngineLease> lease;
  bool complete_word_coverage = false;
};

using LiveOutcome = Result<std::optional<LiveFinalized>>;

// A latest-value channel of the live work's engine stage.
class LiveStageChannel {
 public:
  void put(std::optional<ondevice::worker_codec::EngineStage> stage) {
    std::lock_guard lock(mutex_);
    stage_ = stage;
  }
  std::optional<ondevice::worker_codec::EngineStage> latest() {
    std::lock_guard lock(mutex_);
    return stage_;
  }

 private:
  std::mutex mutex_;
  std::optional<ondevice::worker_codec::EngineStage> stage_;
};

struct LiveFinalization {
  std::future<LiveOutcome> task;
  std::stop_source cancel;
  std::shared_ptr<LiveStageChannel> stages;

  // Cancels the task and waits for it, dropping its result.
  Status cancel_and_wait() {
    cancel.request_stop();
    if (!task.valid()) return {};
    try {
      (void)task.get();
    } catch (...) {
      return std::unexpected(WorkspaceError::internal("The live transcription task stopped unexpectedly."));
    }
    return {};
  }
};

}  // namespace talvorin::services::recording
