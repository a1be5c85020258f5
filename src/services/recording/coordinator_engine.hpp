// The recording's engine over the model coordinator: the transcription capability from the
// coordinator's readiness, the live models' preparation, memory pressure passed on to the
// engine worker client, and the scheduler told that a recording finishes.
#pragma once

#include <memory>

#include "services/recording/recording_engine.hpp"
#include "ondevice/engine/model_coordinator.hpp"

namespace talvorin::services::recording {

class CoordinatorEngine final : public RecordingEngine {
 public:
  explicit CoordinatorEngine(std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator)
      : coordinator_(std::move(coordinator)) {}

  bool transcription_available() override;
  domain::recording::LivePreparation recording_preparation() override;
  void memory_pressure_changed(bool active) override;
  void finish_recording(std::string_view session_id) override;
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator() override { return coordinator_; }

 private:
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
};

}  // namespace talvorin::services::recording
