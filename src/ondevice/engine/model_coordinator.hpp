// engine/: on-device work on the long-lived engine worker. The scheduler (`scheduler.hpp`)
// admits one unit of work at a time by priority class; the sidecar client (`sidecar.hpp`)
// starts the worker and serialises every exchange; the model coordinator (this header) owns
// both and is every service's door. The engine requests services make (`*_request.hpp`,
// `knowledge_reranker.hpp`, `enrollment_diarizer.hpp`) and the warm-ups sit beside them.
//
// ModelCoordinator: every service's door to on-device work. It owns the engine scheduler and
// the engine worker client for the life of the process; services ask it for the engine
// (`acquire_work`), run their exchange as an attempt under the lease (`execute_attempt`),
// and after an abandoned attempt make sure the worker is gone (`reap_after_attempt`).
//
// Thread contract: shared by reference counting; every member may be called from any
// thread. The scheduler and the worker client carry their own locks.
#pragma once

#include <memory>
#include <stop_token>
#include <utility>

#include "core/ipc/workspace_error.hpp"
#include "ondevice/engine/engine_attempt.hpp"
#include "ondevice/engine/model_state.hpp"
#include "ondevice/engine/scheduler.hpp"
#include "ondevice/engine/sidecar.hpp"

namespace talvorin::ondevice::engine {

class ModelCoordinator {
 public:
  explicit ModelCoordinator(std::shared_ptr<SidecarClient> sidecar,
                            std::shared_ptr<EngineScheduler> scheduler = EngineScheduler::create());

  // ----- Engine admission and attempts -----

  // Registers the work and blocks until the engine is granted (EngineScheduler::acquire).
  Result<EngineLease> acquire_work(const EngineWork& work, std::stop_token cancel, const PositionCallback& on_position);

  // Runs `work(stop_token)` under the lease; see execute_attempt in engine_attempt.hpp.
  template <class Work>
  auto execute_attempt(const EngineLease& lease, std::stop_token cancel, Work&& work) {
    return engine::execute_attempt(lease, std::move(cancel), std::forward<Work>(work));
  }

  // After a Cancelled or Preempted attempt: interrupts and reaps the worker, then drops the
  // lease. When the worker cannot be stopped the scheduler closes for the rest of the
  // process and that error is returned.
  Status reap_after_attempt(EngineLease lease);

  std::optional<EngineBlocker> active_blocker() const { return scheduler_->active_blocker(); }

  // The application's exit: engine work stops for good; an idle worker is asked to leave
  // (2 s, then 2 s to exit, then killed), a busy one is killed.
  void stop_engine_for_exit();

  EngineScheduler& scheduler() { return *scheduler_; }
  const std::shared_ptr<EngineScheduler>& shared_scheduler() const { return scheduler_; }
  SidecarClient& sidecar() { return *sidecar_; }
  const std::shared_ptr<SidecarClient>& shared_sidecar() const { return sidecar_; }

  // ----- Model state, readiness and paths -----
  // (the operations on the state live in their own files: provisioning, preparation,
  // cache_repair, warmups, workspace_release and the request files)

  // The coordinator the application builds once: the worker client working in `models`,
  // the model state with the host check's verdict, and a fresh scheduler.
  static std::shared_ptr<ModelCoordinator> create(std::filesystem::path models,
                                                  std::shared_ptr<workflow::jobs::JobManager> jobs,
                                                  std::shared_ptr<workflow::events::WorkspaceEvents> events,
                                                  std::filesystem::path kernel_library);
  static std::shared_ptr<ModelCoordinator> create_with(std::shared_ptr<SidecarClient> sidecar,
                                                       std::shared_ptr<ModelCoordinatorState> state);
  ModelCoordinatorState& state() { return *state_; }
  const std::shared_ptr<ModelCoordinatorState>& shared_state() const { return state_; }
  // ----- end of model state, readiness and paths -----

 private:
  std::shared_ptr<SidecarClient> sidecar_;
  std::shared_ptr<EngineScheduler> scheduler_;
  // ----- Model state, readiness and paths -----
  std::shared_ptr<ModelCoordinatorState> state_ = default_model_state(sidecar_);
  // ----- end of model state, readiness and paths -----
};

}  // namespace talvorin::ondevice::engine
