/*
 * Packs the shutdown of four long-lived parts into closures that the caller runs in its own order.
 * Each closure shares ownership of what it stops, so the object lives at least as long as the
 * step.
 */
#include "app/setup/shutdown_steps.hpp"

#include <atomic>

#include "security/account_workspace/account_workspace.hpp"
#include "workflow/events/workspace_events.hpp"
#include "services/recording/recording_service.hpp"
#include "ondevice/provisioning/cache_repair.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/engine/warmups.hpp"
#include "core/tasks/runtime.hpp"

namespace talvorin::app::setup {
namespace {

void stop_engine(ondevice::engine::ModelCoordinator& coordinator) {
  // Cancelling comes ahead of the wait in stop_cache_repair, so the check can wind down while the
  // scheduler closes.
  ondevice::provisioning::cancel_cache_repair(coordinator);
  coordinator.state().shut_down();
  coordinator.scheduler().close();
  coordinator.state().pause_download();
  ondevice::provisioning::stop_cache_repair(coordinator);
  // A warm-up that cannot be stopped changes nothing at exit: the worker is stopped next.
  (void)ondevice::engine::stop_recording_warmup(coordinator);
  (void)ondevice::engine::stop_dictation_warmup(coordinator);
  coordinator.stop_engine_for_exit();
}

template <class Step>
std::function<void()> once(Step step) {
  // Copies of the returned function share this flag, so running one copy uses up the others too.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, step = std::move(step)] {
    // The flag flips before the step runs: the first call reads false and runs it, later ones read
    // true and return, even if the step threw.
    if (!done->exchange(true)) step();
  };
}

}  // namespace

ShutdownSteps shutdown_steps(std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator,
                             std::shared_ptr<services::recording::RecordingService> recording,
                             std::shared_ptr<workflow::events::WorkspaceEvents> events,
                             std::shared_ptr<security::account_workspace::AccountWorkspace> account) {
  ShutdownSteps steps;
  // A null argument leaves its function empty, and calling an empty std::function throws, so test
  // it first.
  if (account) steps.account = once([account] { account->close(); });
  if (coordinator) steps.engine = once([coordinator] { stop_engine(*coordinator); });
  if (recording) steps.recording = once([recording] { recording->shutdown(); });
  // Always set, since the runtime must shut down even without events.
  steps.background = once([events] {
    if (events) events->stop_pump();
    core::tasks::runtime().shutdown();
  });
  return steps;
}

}  // namespace talvorin::app::setup
