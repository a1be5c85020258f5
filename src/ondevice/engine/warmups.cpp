/*
 * Loads the speech models ahead of need, for live recording and for dictation, as background tasks
 * that start under an idle lease. The two ensure functions decide inside the slot callback whether
 * a load is wanted, then create a job and leave a spawned task in that slot. The task runs the
 * preparation through the sidecar, and a guard moved into it settles the job and the shared flag
 * when the task's closure is destroyed. Stopping empties the slot first, then requests a stop and
 * joins. Dictation adds an atomic state so that a warm-up still queued can be retired without a
 * join.
 */
#include "ondevice/engine/warmups.hpp"

#include "ondevice/models/model_paths.hpp"
#include "ondevice/engine/preparation.hpp"

namespace talvorin::ondevice::engine {

namespace {

using domain::recording::LivePreparation;

constexpr Priority kWarmupClass = 10;
constexpr const char* kNotStarted = "Preparation was not started.";
constexpr const char* kInterrupted = "Preparation was interrupted.";

// The clock is read at the call, so the work carries the moment its lease was asked for; a
// constant could not do that.
EngineWork warmup_work() { return {std::nullopt, EngineClock::now(), kWarmupClass, EngineWorkKind::Preparation}; }

// Owned by the recording task from its creation, so the job ends and the page hears of it
// however the task ends.
struct RecordingPreparationDone {
  workflow::jobs::JobHandle job;
  std::shared_ptr<std::atomic<bool>> preparing;
  std::shared_ptr<ModelCoordinator> coordinator;
  RecordingPreparationDone(workflow::jobs::JobHandle job, std::shared_ptr<std::atomic<bool>> preparing,
                           std::shared_ptr<ModelCoordinator> coordinator)
      : job(std::move(job)), preparing(std::move(preparing)), coordinator(std::move(coordinator)) {}
  // Moving empties the source's `coordinator`, which the destructor reads as moved from. The local
  // left behind in ensure_recording_ready therefore does nothing, and the guard inside the task
  // does the work.
  RecordingPreparationDone(RecordingPreparationDone&&) = default;
  ~RecordingPreparationDone() {
    if (!coordinator) return;
    job.finish_with(workflow::jobs::JobStatus::Cancelled, kInterrupted, std::nullopt);
    // Lowered before the notification, so a listener that asks recording_preparation in response
    // no longer reads Preparing.
    preparing->store(false);
    coordinator->state().events().mark_recording_changed();
  }
};

// The dictation guard. Its move copies `job` and `state`, so `armed` has to mark the source as
// spent. Without it, the moved-from local would store kWarmupDone while the task was still queued,
// and the task's exchange from kWarmupQueued would then fail.
struct WarmupDone {
  workflow::jobs::JobHandle job;
  std::shared_ptr<std::atomic<std::uint8_t>> state;
  bool armed = true;
  WarmupDone(workflow::jobs::JobHandle job, std::shared_ptr<std::atomic<std::uint8_t>> state)
      : job(std::move(job)), state(std::move(state)) {}
  WarmupDone(WarmupDone&& other) noexcept
      : job(other.job), state(other.state), armed(std::exchange(other.armed, false)) {}
  ~WarmupDone() {
    if (!armed) return;
    job.finish_with(workflow::jobs::JobStatus::Cancelled, kInterrupted, std::nullopt);
    // Overwrites any earlier state, so a retired warm-up also ends as kWarmupDone.
    state->store(kWarmupDone);
  }
};

// Runs the preparation of one warm-up and maps its result onto the job.
void run_warmup(ModelCoordinator& coordinator, workflow::jobs::JobHandle& job, const EngineLease& lease,
                worker_codec::PrepareScope scope, const std::stop_token& token, const std::stop_token& abort) {
  auto& state = coordinator.state();
  const auto paths = models::model_paths(state.models_folder());
  // The callback keeps the lease's address, so the lease must neither move nor be released until
  // the preparation returns; both tasks release it after run_warmup.
  const auto on_stage = preparation_stage_callback(job, &lease);
  // `prepare` takes the request lock itself, so this must not be called by a thread that already
  // holds a PipesGuard.
  auto prepared = execute_preparation(coordinator, token, {state.lifetime_token(), abort}, [&](std::stop_token work) {
    return coordinator.sidecar().prepare(paths, scope, on_stage, work);
  });
  if (prepared) {
    job.complete("Preparation finished.");
  } else if (prepared.error().code() == WorkspaceErrorCode::Cancelled) {
    job.finish_with(workflow::jobs::JobStatus::Cancelled, kInterrupted, std::nullopt);
  } else {
    job.finish_with(workflow::jobs::JobStatus::Failed, prepared.error().message(), prepared.error().message());
  }
}

// An empty slot counts as success. Otherwise the call blocks until the task has ended, and a false
// `join` becomes the error the caller supplied.
template <class Slot>
Status stop_warmup(std::optional<Slot> taken, WorkspaceError on_abnormal_end) {
  if (!taken) return {};
  taken->token->request_stop();
  if (!taken->task.join()) return std::unexpected(std::move(on_abnormal_end));
  return {};
}

}  // namespace

void ensure_recording_ready(const std::shared_ptr<ModelCoordinator>& coordinator) {
  auto& state = coordinator->state();
  // The checks and the slot's assignment share one callback. A second call during a running
  // warm-up returns without a new job, while a finished task left in the slot is replaced.
  state.with_recording_warmup([&](std::optional<RecordingWarmup>& slot) {
    if (state.lifetime_token().stop_requested() || !state.is_ready(ModelCapability::Transcription) ||
        coordinator->sidecar().live_models_are_loaded() || (slot && !slot->task.finished())) {
      return;
    }
    auto lease = coordinator->scheduler().try_idle(warmup_work());
    // With no idle lease nothing is queued and no job appears; a later call tries again.
    if (!lease) return;
    lease->set_preparation(ModelCapability::Transcription);
    auto job = state.jobs().create_with_speaker(workflow::jobs::JobKind::model_preparation(),
                                                "Prepare live transcription", std::nullopt);
    auto token = std::make_shared<ChildStopSource>(state.lifetime_token());
    const std::stop_token abort = state.preparation_abort_token();
    auto preparing = std::make_shared<std::atomic<bool>>(true);
    // Built before the spawn, so the job is settled even if the task's body never runs.
    RecordingPreparationDone done(job, preparing, coordinator);
    auto task = TaskHandle::spawn(
        [coordinator, lease = std::move(*lease), job, done = std::move(done), token, abort]() mutable {
          auto& events = coordinator->state().events();
          if (token->stop_requested()) {
            job.finish_with(workflow::jobs::JobStatus::Cancelled, kNotStarted, std::nullopt);
            lease.release();
            return;
          }
          job.running("Preparing live transcription", std::nullopt, std::nullopt);
          events.mark_recording_changed();
          run_warmup(*coordinator, job, lease, worker_codec::PrepareScope::LiveRecording, token->token(), abort);
          lease.release();
          // `preparing` is still true here. After a failed load a listener still reads Preparing
          // at this event, and NeedsPreparation after the one the guard sends.
          events.mark_recording_changed();
        });
    slot = RecordingWarmup{std::move(token), std::move(task), std::move(preparing)};
  });
}

LivePreparation recording_preparation(ModelCoordinator& coordinator) {
  auto& state = coordinator.state();
  if (!state.is_ready(ModelCapability::Transcription)) return LivePreparation::Unavailable;
  // Asked before the slot, so loaded models read as Ready even while the task is still winding
  // down.
  if (coordinator.sidecar().live_models_are_loaded()) return LivePreparation::Ready;
  const bool preparing =
      state.with_recording_warmup([](std::optional<RecordingWarmup>& slot) { return slot && slot->preparing->load(); });
  return preparing ? LivePreparation::Preparing : LivePreparation::NeedsPreparation;
}

Status stop_recording_warmup(ModelCoordinator& coordinator) {
  // Swapping the slot out lets the join happen after the callback has returned.
  auto taken = coordinator.state().with_recording_warmup([](std::optional<RecordingWarmup>& slot) {
    std::optional<RecordingWarmup> out;
    out.swap(slot);
    return out;
  });
  return stop_warmup(std::move(taken), WorkspaceError::model_unavailable("The on-device worker could not be stopped."));
}

void ensure_dictation_ready(const std::shared_ptr<ModelCoordinator>& coordinator) {
  auto& state = coordinator->state();
  auto& client = coordinator->sidecar();
  state.with_dictation_warmup([&](std::optional<DictationWarmup>& slot) {
    if (state.lifetime_token().stop_requested() || !state.is_ready(ModelCapability::Transcription) ||
        client.dictation_models_are_loaded() || client.language_model_is_loaded() || (slot && !slot->task.finished())) {
      return;
    }
    auto lease = coordinator->scheduler().try_idle(warmup_work());
    if (!lease) return;
    lease->set_preparation(ModelCapability::Transcription);
    auto job = state.jobs().create_with_speaker(workflow::jobs::JobKind::model_preparation(), "Prepare dictation",
                                                std::nullopt);
    auto token = std::make_shared<ChildStopSource>(state.lifetime_token());
    const std::stop_token abort = state.preparation_abort_token();
    auto cell = std::make_shared<std::atomic<std::uint8_t>>(kWarmupQueued);
    // Stays 0 until the task has passed its first checks.
    auto lease_number = std::make_shared<std::atomic<std::uint64_t>>(0);
    WarmupDone done(job, cell);
    auto task = TaskHandle::spawn([coordinator, lease = std::move(*lease), job, done = std::move(done), token, abort,
                                   cell, lease_number]() mutable {
      auto& client = coordinator->sidecar();
      auto& events = coordinator->state().events();
      // Repeats the checks made before the spawn, since another request may have loaded either
      // model in between.
      if (client.dictation_models_are_loaded() || client.language_model_is_loaded() || token->stop_requested()) {
        job.finish_with(workflow::jobs::JobStatus::Cancelled, kNotStarted, std::nullopt);
        return;
      }
      // Stored before the exchange, so whoever sees kWarmupRunning can also read the lease's
      // number. A number other than 0 does not prove a run, because the exchange may still be lost
      // to a retirement.
      lease_number->store(lease.sequence());
      std::uint8_t queued = kWarmupQueued;
      // Races with retire_queued_dictation_warmup for the one step out of kWarmupQueued. If
      // retirement wins, the state is kWarmupRetired, this exchange fails and nothing is loaded.
      if (!cell->compare_exchange_strong(queued, kWarmupRunning)) {
        job.finish_with(workflow::jobs::JobStatus::Cancelled, kNotStarted, std::nullopt);
        return;
      }
      job.running("Preparing dictation", std::nullopt, std::nullopt);
      events.mark_recording_changed();
      run_warmup(*coordinator, job, lease, worker_codec::PrepareScope::Dictation, token->token(), abort);
      lease.release();
      events.mark_recording_changed();
    });
    slot = DictationWarmup{std::move(token), std::move(task), std::move(cell), std::move(lease_number)};
  });
}

std::optional<DictationWarmupCells> retire_queued_dictation_warmup(ModelCoordinator& coordinator) {
  return coordinator.state().with_dictation_warmup(
      [](std::optional<DictationWarmup>& slot) -> std::optional<DictationWarmupCells> {
        if (!slot) return std::nullopt;
        std::uint8_t queued = kWarmupQueued;
        // A warm-up already running fails this exchange and is not stopped. The slot stays filled
        // either way, and the caller learns from the returned cells which case it met.
        if (slot->state->compare_exchange_strong(queued, kWarmupRetired)) slot->token->request_stop();
        return DictationWarmupCells{slot->state, slot->lease_number};
      });
}

Status stop_dictation_warmup(ModelCoordinator& coordinator) {
  auto taken = coordinator.state().with_dictation_warmup([](std::optional<DictationWarmup>& slot) {
    std::optional<DictationWarmup> out;
    out.swap(slot);
    return out;
  });
  return stop_warmup(std::move(taken), WorkspaceError::internal("Dictation could not be stopped."));
}

}  // namespace talvorin::ondevice::engine
