/*
 * Passes admission to the scheduler and fixes the order in which the worker and the scheduler are
 * stopped.
 */
#include "ondevice/engine/model_coordinator.hpp"

namespace talvorin::ondevice::engine {

ModelCoordinator::ModelCoordinator(std::shared_ptr<SidecarClient> sidecar, std::shared_ptr<EngineScheduler> scheduler)
    : sidecar_(std::move(sidecar)), scheduler_(std::move(scheduler)) {}

// ----- Engine admission and attempts -----

Result<EngineLease> ModelCoordinator::acquire_work(const EngineWork& work, std::stop_token cancel,
                                                   const PositionCallback& on_position) {
  return scheduler_->acquire(work, std::move(cancel), on_position);
}

Status ModelCoordinator::reap_after_attempt(EngineLease lease) {
  // The lease is still held while the worker is reaped, and a failure closes the scheduler before
  // the release, so waiting work is not admitted beside a worker that would not stop.
  auto reaped = sidecar_->interrupt_and_reap();
  if (!reaped) scheduler_->close();
  lease.release();
  return reaped;
}

void ModelCoordinator::stop_engine_for_exit() {
  scheduler_->close();
  sidecar_->shutdown_for_exit();
}

}  // namespace talvorin::ondevice::engine
