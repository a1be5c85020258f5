// What the application stops when its event loop ends: the account's own threads first (its
// requests to the provider, a waiting sign-in, the refresh after the bootstrap), which may
// still stop services, then the on-device engine, then the recording side, so the capture
// process and the microphone outlive the engine worker, then the background: the event pump
// and the runtime's work. Nothing of these may still run when the process ends. Each step blocks until it has
// finished and runs at most once however often it is called; call them from the main thread.
#pragma once

#include <functional>
#include <memory>

#include "services/recording/recording_service.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "workflow/events/workspace_events.hpp"
#include "security/account_workspace/account_workspace.hpp"

namespace talvorin::app::setup {

struct ShutdownSteps {
  std::function<void()> engine;
  std::function<void()> recording;
  std::function<void()> background;
  std::function<void()> account;
};

// Account: `AccountWorkspace::close`. Engine: the background cache check is cancelled, engine work stops for good (the
// scheduler closes, downloads pause), the cache check and the warm-ups are waited for, then the worker is asked to
// leave or killed when busy. Recording: `RecordingService::shutdown`. Background: the event pump stops (no event
// reaches the page afterwards), then the runtime stops taking work and waits for its tasks, threads and blocking work,
// so nothing is cut off half-written.
ShutdownSteps shutdown_steps(std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator,
                             std::shared_ptr<services::recording::RecordingService> recording,
                             std::shared_ptr<workflow::events::WorkspaceEvents> events,
                             std::shared_ptr<security::account_workspace::AccountWorkspace> account = nullptr);

}  // namespace talvorin::app::setup
