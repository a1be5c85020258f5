/*
 * Tears down a coordinator's repair, preparation, warmups and worker in a fixed order, and hands
 * the recording of load timings to the blocking helper. The abort token is renewed last, after the
 * stops have reported success.
 */
#include "ondevice/provisioning/workspace_release.hpp"

#include "ondevice/provisioning/cache_repair.hpp"
#include "ondevice/engine/requests/exchange_support.hpp"
#include "ondevice/models/preparation_receipts.hpp"
#include "ondevice/engine/warmups.hpp"
#include "core/tasks/blocking.hpp"
#include "platform/log/log.hpp"

namespace talvorin::ondevice::provisioning {

Status release_workspace(engine::ModelCoordinator& coordinator) {
  auto& state = coordinator.state();
  cancel_cache_repair(coordinator);
  state.cancel_preparation_for_workspace_release();
  // The swap takes the task out and leaves the slot empty, so the join below runs outside the
  // callback and a second release finds no task here.
  auto repair = state.with_cache_repair([](std::optional<engine::CacheRepairTask>& slot) {
    std::optional<engine::CacheRepairTask> out;
    out.swap(slot);
    return out;
  });
  if (repair) {
    repair->token->request_stop();
    if (!repair->task.join()) platform::log::warning("talvorin-speech: cache_repair_join_failed=true");
  }
  const Status recording = engine::stop_recording_warmup(coordinator);
  const Status dictation = engine::stop_dictation_warmup(coordinator);
  const Status interrupted = coordinator.sidecar().interrupt_and_reap();
  // Returned only now, so a failed recording stop still lets the dictation stop and the interrupt
  // run; the earliest failure wins. A failed join is logged and does not block the release.
  if (!recording) return recording;
  if (!dictation) return dictation;
  if (!interrupted) return interrupted;
  state.renew_preparation_abort();
  return {};
}

Status record_engine_load(const std::filesystem::path& receipt_folder, const worker_codec::LoadTimings& load) {
  return core::tasks::blocking([&]() -> Status { return models::receipts::record_runtime_load(receipt_folder, load); });
}

}  // namespace talvorin::ondevice::provisioning
