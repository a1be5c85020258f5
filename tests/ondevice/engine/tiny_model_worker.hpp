// A model coordinator over the real speech worker (the program TALVORIN_SPEECH_BIN names) with a
// random-weight language model written into a test's models folder and the summary capability
// marked ready: what the desktop's language-model tests run their workflows on.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/models/model_paths.hpp"
#include "sidecars/speech/tests/tiny_language_model.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"

namespace talvorin::ondevice::engine::testing {

// Null when the test's environment names no worker.
inline std::shared_ptr<ModelCoordinator> tiny_model_worker(
    const std::filesystem::path& models, const std::shared_ptr<workflow::jobs::JobManager>& jobs,
    const std::shared_ptr<workflow::events::WorkspaceEvents>& events) {
  const char* worker = std::getenv("TALVORIN_SPEECH_BIN");
  if (worker == nullptr) return nullptr;
  ::speech::testing::write_tiny_model(models::language_model_directory(models));
  SidecarOptions options;
  options.work_folder = models;
  options.kernel_library = models / "kernels";
  options.locate_worker = [worker]() -> Result<std::filesystem::path> { return std::filesystem::path(worker); };
  options.idle_timer = std::make_shared<ManualTimer>();
  auto state = std::make_shared<ModelCoordinatorState>(models, jobs, events, std::nullopt);
  auto coordinator = ModelCoordinator::create_with(SidecarClient::create(std::move(options)), state);
  state->mark_ready(domain::speech::ModelCapability::Summary);
  return coordinator;
}

}  // namespace talvorin::ondevice::engine::testing
