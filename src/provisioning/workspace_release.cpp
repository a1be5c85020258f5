/*
 * Stops the background work tied to a workspace: cache repair, preparation, both warmups and then
 * the sidecar process.
 */
#include "provisioning/workspace_release.hpp"

#include "provisioning/cache_repair.hpp"
#include "engine/exchange_support.hpp"
#include "models/preparation_receipts.hpp"
#include "engine/warmups.hpp"
#include "tasks/blocking.hpp"

namespace talvorin::speech {

Status release_workspace(ModelCoordinator& coordinator) {
  auto& state = coordinator.state();
  cancel_cache_repair(coordinator);
  state.cancel_preparation_for_workspace_release();
  // Moves the task out of the shared slot, leaving it empty, so that the join below runs after
  // with_cache_repair has returned. A failed join is only logged and does not change the result.
  auto repair = state.with_cache_repair([](std::optional<CacheRepairTask>& slot) {
    std::optional<CacheRepairTask> out;
    out.swap(slot);
    return out;
  });
  if (repair) {
    repair->token->request_stop();
    if (!repair->task.join()) exchange::log_line("talvorin-speech: cache_repair_join_failed=true");
  }
  const Status recording = stop_recording_warmup(coordinator);
  const Status dictation = stop_dictation_warmup(coordinator);
  const Status interrupted = coordinator.sidecar().interrupt_and_reap();
  // All three stops have run by now, so one failure doesn't keep the others from being tried. The
  // preparation abort is renewed only when all succeeded.
  if (!recording) return recording;
  if (!dictation) return dictation;
  if (!interrupted) return interrupted;
  state.renew_preparation_abort();
  return {};
}

Status record_engine_load(const std::filesystem::path& receipt_folder, const nlohmann::ordered_json& load) {
  return tasks::blocking([&]() -> Status { return receipts::record_runtime_load(receipt_folder, load); });
}

}  // namespace talvorin::speech
