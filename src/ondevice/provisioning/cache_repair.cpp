/*
 * Checks in the background whether the compiled speech cache needs repair and, if so, prepares
 * speech again and rewrites its receipt. Scheduling puts one task in a shared slot, limited by an
 * earliest time for the next check. The task waits, probes, and opens a job only when a repair is
 * needed, then loops until the scheduler grants an idle lease and an attempt ends without being
 * preempted. Stopping empties the slot and joins the task.
 */
#include "ondevice/provisioning/cache_repair.hpp"

#include "ondevice/engine/requests/exchange_support.hpp"
#include "ondevice/engine/preparation.hpp"
#include "ondevice/models/preparation_receipts.hpp"
#include "core/tasks/blocking.hpp"
#include "platform/log/log.hpp"

namespace talvorin::ondevice::provisioning {

namespace {

constexpr engine::Priority kCacheCheckClass = 11;
constexpr const char* kWaitingForIdle = "Speech preparation will continue when this computer is free.";
constexpr const char* kPausedForWork = "Speech preparation paused for your current work.";
constexpr const char* kStopped = "Background speech preparation stopped.";
constexpr const char* kRepairFailed =
    "Background speech preparation could not finish. It can be retried from background jobs.";

// Cancels the finished token however the task ends.
struct Finished {
  // A stop source used as a one-way flag: copies share one state, so the copy kept in the slot
  // sees the request made here.
  std::stop_source finished;
  ~Finished() { finished.request_stop(); }
};

void run_check(const std::shared_ptr<engine::ModelCoordinator>& coordinator,
               const std::shared_ptr<engine::ChildStopSource>& task, std::stop_source finished_token) {
  // Declared first so that it is destroyed last: the slot counts as free only after the job handle
  // and the run registration below are gone, on early returns too.
  Finished finished{std::move(finished_token)};
  auto& state = coordinator->state();
  const std::stop_token token = task->token();
  const std::stop_token lifetime = state.lifetime_token();
  const auto delays = state.cache_check_delays;
  if (engine::sleep_unless_stopped(delays.first_probe, {token, lifetime})) return;

  auto run = state.jobs().register_workspace_run(std::nullopt, task->source(), std::nullopt);
  if (!run) return;
  const auto models = state.models_folder();
  const auto cache = state.compiled_cache;
  auto needed =
      core::tasks::blocking([&]() -> Result<bool> { return models::receipts::cached_repair_needed(models, cache); });
  if (!needed) {
    platform::log::warning("talvorin-speech: cache_probe_failed=true");
    return;
  }
  if (!*needed || token.stop_requested()) return;

  // Begun only after the probe asks for a repair, so a healthy cache shows no job.
  auto job = state.begin_job(workflow::jobs::JobKind::model_preparation());
  job.waiting(kWaitingForIdle);
  Status result;
  while (true) {
    if (token.stop_requested() || lifetime.stop_requested()) {
      job.finish_with(workflow::jobs::JobStatus::Cancelled, kStopped, std::nullopt);
      return;
    }
    auto lease = coordinator->scheduler().try_idle(engine::EngineWork{
        std::nullopt, engine::EngineClock::now(), kCacheCheckClass, engine::EngineWorkKind::Preparation});
    if (!lease) {
      // The result can be ignored because the loop's top checks both tokens again and closes the
      // job as cancelled.
      engine::sleep_unless_stopped(delays.idle_retry, {token, lifetime});
      continue;
    }
    lease->set_preparation(engine::ModelCapability::Transcription);
    job.running("Preparing speech", std::nullopt, "Restoring on-device speech preparation in the background.");
    auto attempt = coordinator->execute_attempt(*lease, token, [&](std::stop_token work) {
      return repair_speech_cache(*coordinator, job, *lease, token, work);
    });
    if (attempt.is_preempted()) {
      // The worker must be reaped before the lease is given up and the loop retries. If reaping
      // fails, the scheduler is closed and the task ends with that error.
      if (auto reaped = coordinator->sidecar().interrupt_and_reap(); reaped) {
        job.waiting(kPausedForWork);
        lease->release();
        continue;
      } else {
        coordinator->scheduler().close();
        result = std::unexpected(reaped.error());
      }
    } else if (attempt.is_cancelled()) {
      auto reaped = coordinator->sidecar().interrupt_and_reap();
      // A failed reap replaces the cancellation error, so the job ends as failed unless the task's
      // own token was stopped.
      result = reaped
                   ? Status(std::unexpected(WorkspaceError::cancelled(std::string(engine::kAttemptCancelledMessage))))
                   : Status(std::unexpected(reaped.error()));
    } else {
      result = attempt.take();
    }
    lease->release();
    break;
  }

  if (result) {
    job.complete("On-device speech preparation is ready.");
    state.events().mark_model_changed();
  } else if (result.error().code() == WorkspaceErrorCode::Cancelled || token.stop_requested()) {
    job.finish_with(workflow::jobs::JobStatus::Cancelled, kStopped, std::nullopt);
  } else {
    job.finish_with(workflow::jobs::JobStatus::Failed, kRepairFailed, std::string(kRepairFailed));
    // Replaces the time set at scheduling, so the failure delay counts from now and not from when
    // the check was scheduled.
    state.with_check_not_before(
        [&](auto& not_before) { not_before = std::chrono::steady_clock::now() + delays.after_failure; });
  }
}

}  // namespace

void schedule_cache_check(const std::shared_ptr<engine::ModelCoordinator>& coordinator) {
  auto& state = coordinator->state();
  // Tested before the throttle is touched, so a call refused here does not use up the next check.
  if (state.lifetime_token().stop_requested() || state.download_paused()) return;
  state.with_cache_repair([&](std::optional<engine::CacheRepairTask>& slot) {
    if (slot && !slot->finished.stop_requested()) return;
    const auto now = std::chrono::steady_clock::now();
    const bool allowed = state.with_check_not_before([&](auto& not_before) {
      // With between_checks at 60 s, a check allowed at 0 s sets 60; a call at 59 s is refused and
      // leaves 60, and one at 60 s passes and sets 120.
      if (not_before && now < *not_before) return false;
      not_before = now + state.cache_check_delays.between_checks;
      return true;
    });
    if (!allowed) return;
    auto token = std::make_shared<engine::ChildStopSource>(state.preparation_abort_token());
    std::stop_source finished;
    auto task = engine::TaskHandle::spawn([coordinator, token, finished] { run_check(coordinator, token, finished); });
    slot = engine::CacheRepairTask{std::move(token), std::move(finished), std::move(task)};
  });
}

void cancel_cache_repair(engine::ModelCoordinator& coordinator) { coordinator.state().cancel_cache_repair(); }

// Takes the task out of the slot and requests its stop inside the callback, but joins after it, so
// the slot is not held during the wait.
void stop_cache_repair(engine::ModelCoordinator& coordinator) {
  auto taken = coordinator.state().with_cache_repair([](std::optional<engine::CacheRepairTask>& slot) {
    std::optional<engine::CacheRepairTask> out;
    out.swap(slot);
    if (out) out->token->request_stop();
    return out;
  });
  if (!taken) return;
  if (!taken->task.join()) platform::log::warning("talvorin-speech: cache_repair_join_failed=true");
}

void workspace_unlocked(engine::ModelCoordinator& coordinator) { coordinator.state().clear_pause_and_throttle(); }

Status repair_speech_cache(engine::ModelCoordinator& coordinator, workflow::jobs::JobHandle job,
                           const engine::EngineLease& lease, std::stop_token task, std::stop_token work) {
  // Inputs are read before the work starts. If they change meanwhile, the receipt names the old
  // ones and no longer matches.
  auto inputs = TRY(core::tasks::blocking(
      [&]() { return engine::current_preparation(coordinator, engine::ModelCapability::Transcription); }));
  const auto on_stage = engine::preparation_stage_callback(job, &lease);
  // Nothing requests a stop on this source, so of the two tokens passed only `work` can fire.
  std::stop_source never;
  auto engine = TRY(engine::prepare_transcription_setup(coordinator, on_stage, never.get_token(), work));
  // A stop that arrived during setup ends here, before the receipt is written.
  if (task.stop_requested()) return std::unexpected(WorkspaceError::cancelled("Background preparation stopped."));
  const auto models = coordinator.state().models_folder();
  const auto& speech = std::get<models::receipts::PreparationInputs>(inputs.inputs());
  return core::tasks::blocking([&]() -> Status {
    return speech.write_receipt(models, models::receipts::PreparedEngine{engine.timings, engine.warmup_ms});
  });
}

}  // namespace talvorin::ondevice::provisioning
