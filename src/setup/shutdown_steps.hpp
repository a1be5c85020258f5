// What the application stops when its event loop ends: the on-device engine first, then the
// recording side, so the capture process and the microphone outlive the engine worker, then
// the background: the event pump and the runtime's work. Each step blocks until it has
// finished and runs at most once however often it is called; call them from the main thread.
#pragma once

#include <functional>
#include <memory>

namespace talvorin::recording {
class RecordingService;
}
namespace talvorin::speech {
class ModelCoordinator;
}
namespace talvorin::events {
class WorkspaceEvents;
}

namespace talvorin::setup {

struct ShutdownSteps {
  std::function<void()> engine;
  std::function<void()> recording;
  std::function<void()> background;
};

// Engine: the background cache check is cancelled, engine work stops for good (the scheduler
// closes, downloads pause), the cache check and the warm-ups are waited for, then the worker
// is asked to leave or killed when busy. Recording: `RecordingService::shutdown`. Background:
// the event pump stops (no event reaches the page afterwards), then the runtime stops taking
// work and waits for its running tasks and blocking work, so nothing is cut off half-written.
ShutdownSteps shutdown_steps(std::shared_ptr<speech::ModelCoordinator> coordinator,
                             std::shared_ptr<recording::RecordingService> recording,
                             std::shared_ptr<events::WorkspaceEvents> events);

}  // namespace talvorin::setup
