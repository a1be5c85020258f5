/*
 * Builds the closures that stop the services at exit; nothing stops until the caller invokes them.
 * Each holds a shared reference to its service, which stays alive as long as the closure does. A
 * null account, coordinator or recording leaves its step empty, so callers test a step before
 * calling it.
 */
#include "setup/shutdown_steps.hpp"

#include <atomic>

#include "account_workspace/account_workspace.hpp"
#include "events/workspace_events.hpp"
#include "recording/recording_service.hpp"
#include "provisioning/cache_repair.hpp"
#include "engine/model_coordinator.hpp"
#include "engine/warmups.hpp"
#include "tasks/runtime.hpp"

namespace talvorin::setup {
namespace {

void stop_engine(speech::ModelCoordinator& coordinator) {
  speech::cancel_cache_repair(coordinator);
  coordinator.state().shut_down();
  coordinator.scheduler().close();
  coordinator.state().pause_download();
  speech::stop_cache_repair(coordinator);
  // A warm-up that cannot be stopped changes nothing at exit: the worker is stopped next.
  (void)speech::stop_recording_warmup(coordinator);
  (void)speech::stop_dictation_warmup(coordinator);
  coordinator.stop_engine_for_exit();
}

// The flag is shared, so copies of the returned function count as one. It is set before the step
// runs: a second caller returns at once, even while the first is still inside the step.
template <class Step>
std::function<void()> once(Step step) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [done, step = std::move(step)] {
    if (!done->exchange(true)) step();
  };
}

}  // namespace

ShutdownSteps shutdown_steps(std::shared_ptr<speech::ModelCoordinator> coordinator,
                             std::shared_ptr<recording::RecordingService> recording,
                             std::shared_ptr<events::WorkspaceEvents> events,
                             std::shared_ptr<account_workspace::AccountWorkspace> account) {
  ShutdownSteps steps;
  if (account) steps.account = once([account] { account->close(); });
  if (coordinator) steps.engine = once([coordinator] { stop_engine(*coordinator); });
  if (recording) steps.recording = once([recording] { recording->shutdown(); });
  // Set even without events, because the runtime has to be shut down either way.
  steps.background = once([events] {
    if (events) events->stop_pump();
    tasks::runtime().shutdown();
  });
  return steps;
}

}  // namespace talvorin::setup
