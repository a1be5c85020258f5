/*
 * Decides whether this computer can run on-device work and puts the coordinator together. The host
 * facts are read once per check and judged by `host_check`, whose refusal goes into the model
 * state. `create` builds the state and the worker client around the same folder and event
 * publisher, then `create_with` joins them.
 */
#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/engine/model_state.hpp"

#include <sys/utsname.h>

namespace talvorin::ondevice::engine {

std::optional<std::string> check_host_platform() { return host_check(HostFacts::of_this_computer()); }

HostFacts HostFacts::of_this_computer() {
  HostFacts facts;
  utsname names{};
  // When the call fails both names stay empty, and `host_check` refuses the computer.
  if (::uname(&names) == 0) {
    facts.system = names.sysname;
    facts.machine = names.machine;
  }
#if defined(__x86_64__)
  __builtin_cpu_init();
  // In a build for another processor the flag keeps its false, which is a refusal as well.
  facts.avx2 = __builtin_cpu_supports("avx2") != 0;
#endif
  return facts;
}

std::optional<std::string> host_check(const HostFacts& facts) {
  // The worker runs every model on the CPU with AVX2 kernels.
  if (facts.system == "Linux" && facts.machine == "x86_64" && facts.avx2) return std::nullopt;
  return std::string(kHostUnsupported);
}

std::shared_ptr<ModelCoordinatorState> default_model_state(const std::shared_ptr<SidecarClient>& sidecar) {
  auto events = std::make_shared<workflow::events::WorkspaceEvents>();
  return std::make_shared<ModelCoordinatorState>(sidecar->work_folder(), workflow::jobs::JobManager::create(events),
                                                 events, check_host_platform());
}

std::shared_ptr<ModelCoordinator> ModelCoordinator::create(std::filesystem::path models,
                                                           std::shared_ptr<workflow::jobs::JobManager> jobs,
                                                           std::shared_ptr<workflow::events::WorkspaceEvents> events,
                                                           std::filesystem::path kernel_library) {
  // `models` and `events` are copied here because the next statement moves them into the client.
  auto state = std::make_shared<ModelCoordinatorState>(models, std::move(jobs), events, check_host_platform());
  return create_with(SidecarClient::with_events(std::move(models), std::move(kernel_library), std::move(events)),
                     std::move(state));
}

std::shared_ptr<ModelCoordinator> ModelCoordinator::create_with(std::shared_ptr<SidecarClient> sidecar,
                                                                std::shared_ptr<ModelCoordinatorState> state) {
  auto coordinator = std::make_shared<ModelCoordinator>(std::move(sidecar));
  // The constructor has already made a default state from the client; it is replaced before the
  // coordinator is handed out.
  coordinator->state_ = std::move(state);
  return coordinator;
}

}  // namespace talvorin::ondevice::engine
