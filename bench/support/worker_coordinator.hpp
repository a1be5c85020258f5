// The model coordinator of a benchmark's workspace, on the worker found at
// `engine`/talvorin-speech (the real one or a stand-in the benchmark links there), with the
// capabilities the benchmark uses marked ready. Single-threaded setup.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <memory>
#include <optional>

#include "domain/speech/engine_work.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/engine/model_state.hpp"
#include "workflow/events/workspace_events.hpp"
#include "workflow/jobs/job_manager.hpp"

namespace talvorin::bench {

inline std::shared_ptr<ondevice::engine::ModelCoordinator> worker_coordinator(
    const std::filesystem::path& engine, std::shared_ptr<workflow::jobs::JobManager> jobs,
    std::shared_ptr<workflow::events::WorkspaceEvents> events,
    std::initializer_list<domain::speech::ModelCapability> ready) {
  ondevice::engine::SidecarOptions options;
  options.work_folder = engine;
  options.kernel_library = engine / "kernels";
  options.locate_worker = [path = engine / "talvorin-speech"]() -> Result<std::filesystem::path> { return path; };
  auto state = std::make_shared<ondevice::engine::ModelCoordinatorState>(engine, std::move(jobs), std::move(events),
                                                                         std::nullopt);
  auto coordinator =
      ondevice::engine::ModelCoordinator::create_with(ondevice::engine::SidecarClient::create(options), state);
  for (const auto capability : ready) state->mark_ready(capability);
  return coordinator;
}

}  // namespace talvorin::bench
