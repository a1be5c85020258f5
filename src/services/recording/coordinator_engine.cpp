#include "services/recording/coordinator_engine.hpp"

#include "ondevice/engine/warmups.hpp"

namespace talvorin::services::recording {

bool CoordinatorEngine::transcription_available() {
  return coordinator_->state().is_ready(domain::speech::ModelCapability::Transcription);
}

domain::recording::LivePreparation CoordinatorEngine::recording_preparation() {
  return ondevice::engine::recording_preparation(*coordinator_);
}

void CoordinatorEngine::memory_pressure_changed(bool active) {
  coordinator_->sidecar().memory_pressure_changed(active);
}

// The session id is the live work's job id: its class-0 entry now ranks as a transcription.
void CoordinatorEngine::finish_recording(std::string_view session_id) {
  coordinator_->scheduler().finish_recording(session_id);
}

}  // namespace talvorin::services::recording
