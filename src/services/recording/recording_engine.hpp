// What a recording needs of its neighbours: the on-device engine's coordination (whether it
// can transcribe, how far the recording models are prepared, memory pressure, the scheduler's
// notice that a recording finishes), the dictation and enrollment captures it stops, the
// knowledge service it tells about capture, and the final transcription it hands over to.
// `CoordinatorEngine` (coordinator_engine.hpp) is the engine over the model coordinator;
// `UnavailableEngine` reports that nothing can run, for a build or test without an engine.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/recording/recording_snapshot.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "services/recording/live_finalization.hpp"
#include "services/recording/live_pcm.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::recording {

class RecordingEngine {
 public:
  virtual ~RecordingEngine() = default;
  // Whether the on-device transcription models are installed and usable.
  virtual bool transcription_available() = 0;
  virtual domain::recording::LivePreparation recording_preparation() = 0;
  // The capture worker reported memory pressure starting or ending.
  virtual void memory_pressure_changed(bool active) = 0;
  // The session's recording is finishing: its live work may drop to the class of finished audio.
  virtual void finish_recording(std::string_view session_id) = 0;
  // What runs the live transcription's engine work; none without an engine.
  virtual std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator() { return nullptr; }
};

class UnavailableEngine final : public RecordingEngine {
 public:
  bool transcription_available() override { return false; }
  domain::recording::LivePreparation recording_preparation() override {
    return domain::recording::LivePreparation::Unavailable;
  }
  void memory_pressure_changed(bool) override {}
  void finish_recording(std::string_view) override {}
};

using VaultAccess = Result<vault::Vault::ReadGuard>;

struct RecordingNeighbours {
  // Stops a running dictation's capture; success when none runs.
  std::function<Status()> stop_dictation;
  // Cancels a pending enrollment authorisation and frees its capture.
  std::function<Status()> abort_enrollment;
  // Told true when a recording becomes active and false when it becomes inactive.
  std::function<void(bool)> knowledge_capture_state;
  // Starts the final transcription of a recorded session from its retained audio; takes
  // over the audio and the live finalisation whatever the outcome.
  std::function<Status(std::string session_id, std::vector<PcmBlock> retained, LiveFinalization live,
                       VaultAccess access)>
      start_recording_final;
  // Starts a final transcription that reads the session's stored audio.
  std::function<Status(std::string session_id, VaultAccess access)> start_with_audio;
};

}  // namespace talvorin::services::recording
