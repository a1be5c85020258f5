/*
 * Drives encrypted backups as jobs. A start or resume passes through launch, which takes the
 * single permit, checks the folder and recovery key, makes or restarts the job and hands it to
 * run_job on the blocking pool. run_job waits out recordings and calls attempt, which runs
 * backup_work in a second pool task and samples it. Stop requests travel from the stop source
 * through attempt to the BackupControl; the result comes back through a future. The permit passes
 * from launch to run_job, which gives it back at the end. The automatic loop and the update path
 * enter through the same launch.
 */
#include "services/backup/backup_service.hpp"

#include <condition_variable>
#include <future>
#include <mutex>
#include <stop_token>
#include <thread>

#include "core/base/try.hpp"
#include "core/tasks/runtime.hpp"
#include "vault/backup/backup_store.hpp"
#include "vault/time_text.hpp"
#include "platform/log/log.hpp"

namespace talvorin::services::backup {
namespace {

using domain::backup::BackupStage;
using workflow::jobs::JobStatus;
using namespace std::chrono_literals;

// The recording check and the stage display lag by up to one tick: a recording that starts 10 ms
// after a sample is noticed about 240 ms later.
constexpr auto kTick = 250ms;
constexpr std::string_view kWaitingForRecording = "Queued · recording in progress";
constexpr std::int64_t kDayMs = 86'400'000;

WorkspaceError stopped() { return WorkspaceError::internal(std::string(kStopped)); }
WorkspaceError cancelled() { return WorkspaceError::cancelled("Backup cancelled."); }

// The permit given back when the launch fails before a job task owns it.
struct PermitGuard {
  // Null once a job task has taken over the permit; the destructor then leaves the flag set.
  std::atomic<bool>* flag;
  ~PermitGuard() {
    if (flag) flag->store(false);
  }
};

// Resuming needs the backup id kept in the job, so a paused backup job without one is refused like
// a job of another type.
bool is_paused_backup(const std::optional<workflow::jobs::JobRecord>& record) {
  return record && record->status == JobStatus::Paused && record->kind.type == workflow::jobs::JobType::Backup &&
         record->kind.backup_id;
}

}  // namespace

std::string_view stage_text(BackupStage stage) {
  switch (stage) {
    case BackupStage::Queued:
      return "Preparing encrypted backup";
    case BackupStage::Exporting:
      return "Exporting encrypted backup";
    case BackupStage::Verifying:
      return "Verifying backup";
    case BackupStage::Publishing:
      return "Saving verified backup";
    case BackupStage::Pruning:
      return "Cleaning up older backups";
    case BackupStage::Complete:
      return "Backup verified";
  }
  // Reached only for a value outside the enumerators. The switch has no default, so a compiler
  // that warns about unhandled enumerators points at a stage added without a text.
  return "Preparing encrypted backup";
}

std::shared_ptr<BackupService> BackupService::create(Parts parts) {
  // launch and attempt call shared_from_this, which throws std::bad_weak_ptr unless a shared_ptr
  // owns the service, so an instance on the stack would not work.
  return std::make_shared<BackupService>(std::move(parts));
}

Result<bool> BackupService::clear_unfinished_at_start() {
  // Holding the permit keeps a backup from starting during the removal, since its staging file
  // would match the same names. If one is already running the answer is false, not an error.
  if (permit_.exchange(true)) return false;
  PermitGuard permit{&permit_};
  const auto configuration = TRY(vault::backup::backup_configuration(*parts_.vault));
  if (!configuration.destination) return false;
  std::error_code error;
  // A destination that is gone, such as an unplugged drive, also counts as nothing removed; the
  // overload with an error code does not throw.
  if (!std::filesystem::is_directory(*configuration.destination, error)) return false;
  return remove_unfinished_backup_files(*configuration.destination) > 0;
}

Result<workflow::jobs::JobRecord> BackupService::start(const RecoveryContext& context) {
  auto started = TRY(launch(context, std::nullopt));
  return std::move(started.record);
}

Result<workflow::jobs::JobRecord> BackupService::resume_paused(const RecoveryContext& context,
                                                               std::string_view job_id) {
  // A job that cannot be resumed says so even while another backup holds the permit; the
  // launch checks again once it holds it.
  if (!is_paused_backup(parts_.jobs->get(job_id))) return std::unexpected(stopped());
  auto started = TRY(launch(context, std::string(job_id)));
  return std::move(started.record);
}

// The folder and the recovery key are checked before the job is made or restarted, so a missing
// one returns an error and leaves no failed job behind; a paused job stays paused and can be
// resumed later.
Result<StartedBackup> BackupService::launch(const RecoveryContext& context, std::optional<std::string> job_id) {
  // exchange takes the permit and tells whether it was already taken in one step, so of two
  // simultaneous calls only one goes on.
  if (permit_.exchange(true))
    return std::unexpected(WorkspaceError::conflict("A backup is already in progress. Wait for it to finish."));
  PermitGuard permit{&permit_};
  auto& jobs = *parts_.jobs;
  std::string backup_id;
  if (job_id) {
    const auto record = jobs.get(*job_id);
    if (!is_paused_backup(record)) return std::unexpected(stopped());
    // A resumed job keeps its backup id, which lets backup_was_completed recognise a backup that
    // was recorded before the job paused.
    backup_id = *record->kind.backup_id;
  } else {
    backup_id = vault::random_uuid_v4();
  }
  bool already_completed = false;
  {
    // This share covers the checks only and ends with the block; the work obtains its own in
    // backup_work.
    const auto access = TRY(parts_.vault->try_access());
    if (job_id) already_completed = TRY(vault::backup::backup_was_completed(*parts_.vault, backup_id));
    // A backup already completed needs neither folder nor key, so its job can be finished even if
    // either has been removed since.
    if (!already_completed) {
      const auto configuration = TRY(vault::backup::backup_configuration(*parts_.vault));
      if (!configuration.destination)
        return std::unexpected(WorkspaceError::validation("Choose a backup folder first."));
      if (!TRY(parts_.recovery_keys->configured(context)))
        return std::unexpected(WorkspaceError::validation("Set up a recovery key before backing up."));
    }
  }
  std::optional<workflow::jobs::JobHandle> handle;
  if (job_id) {
    handle = jobs.restart(*job_id);
    if (!handle) return std::unexpected(stopped());
  } else {
    handle = jobs.create_with_speaker(workflow::jobs::JobKind::backup(backup_id), std::string(kJobLabel), std::nullopt);
  }
  // Nothing is left to run: the job is completed on the spot, no task is started, and the guard
  // gives the permit back on return.
  if (already_completed) {
    handle->complete("Backup verified.");
    const auto record = jobs.get(handle->id());
    if (!record) return std::unexpected(stopped());
    return StartedBackup{*record, handle, backup_id};
  }
  std::stop_source token;
  // Comes before the task is spawned. If it fails the job is ended here, otherwise it would stay
  // in the table with no task behind it.
  auto run = jobs.register_workspace_run(*handle, token, std::nullopt);
  if (!run) {
    handle->finish_with(JobStatus::Cancelled, "Backup stopped · workspace changed", std::nullopt);
    return std::unexpected(std::move(run).error());
  }
  {
    // Set before the task is spawned: run_job clears it at the end, and an entry written after
    // that would name a job that has already ended.
    core::base::MutexLock lock(active_mutex_);
    active_ = Active{handle->id(), token};
  }
  const auto record = jobs.get(handle->id());
  if (!record) return std::unexpected(stopped());
  permit.flag = nullptr;  // the job task owns it now
  // The task keeps the service alive until run_job returns, even if the last outside reference
  // goes meanwhile.
  auto self = shared_from_this();
  auto shared_run = std::make_shared<workflow::jobs::WorkspaceRun>(std::move(*run));
  core::tasks::runtime().spawn_blocking([self, handle = *handle, shared_run, context, backup_id, token]() mutable {
    self->run_job(handle, std::move(*shared_run), context, backup_id, token);
  });
  return StartedBackup{*record, handle, backup_id};
}

Result<BackupCompletion> BackupService::attempt(const RecoveryContext& context, const std::string& backup_id,
                                                const std::stop_source& token, bool& paused_for_recording,
                                                workflow::jobs::JobHandle& handle) {
  // backup_work runs in the task below while this thread watches the stop source and the
  // recording. The two meet only in the control, for cancellation and stage, and in the promise,
  // for the result. Each attempt makes a new control, because a cancelled one would stop the next
  // attempt at once.
  BackupControl control;
  std::promise<Result<BackupCompletion>> promise;
  auto future = promise.get_future();
  core::tasks::runtime().spawn_blocking(
      [self = shared_from_this(), context, backup_id, control, promise = std::move(promise)]() mutable {
        try {
          promise.set_value(backup_work(*self->parts_.vault, *self->parts_.recovery_keys, context, backup_id, control,
                                        self->parts_.probe));
        } catch (...) {
          // An exception must still fill the promise: an abandoned one would make future.get()
          // throw std::future_error in run_job.
          promise.set_value(std::unexpected(WorkspaceError::internal("A background task stopped unexpectedly.")));
        }
      });
  // The first report comes at once, then the stage is sampled every 250 ms.
  std::optional<BackupStage> reported = BackupStage::Queued;
  handle.running(std::string(stage_text(BackupStage::Queued)), std::nullopt, std::nullopt);
  // Sampled every 250 ms: a recording that starts stops the attempt, and each new stage is shown.
  for (;;) {
    // The only way out of the loop, even after a cancel, so the worker is done with the folder
    // before another attempt begins. A backup that completes despite the cancel is therefore
    // reported as completed.
    if (future.wait_for(kTick) == std::future_status::ready) return future.get();
    if (token.stop_requested()) control.cancel();
    if (parts_.recording_active && parts_.recording_active()) {
      // Stays set even if the recording ends before the worker has stopped; run_job needs it to
      // tell this cancel from a requested one.
      paused_for_recording = true;
      control.cancel();
    }
    const BackupStage stage = control.stage();
    if (!reported || *reported != stage) {
      handle.running(std::string(stage_text(stage)), std::nullopt, std::nullopt);
      reported = stage;
    }
  }
}

// Each round either waits or makes one whole attempt with the same backup id. Example: a recording
// begins during the export, attempt returns Cancelled with the flag set, the next round shows the
// job as waiting, and the export begins anew once the recording has stopped.
void BackupService::run_job(workflow::jobs::JobHandle handle, workflow::jobs::WorkspaceRun run, RecoveryContext context,
                            std::string backup_id, std::stop_source token) {
  Result<BackupCompletion> outcome = std::unexpected(cancelled());
  for (;;) {
    if (token.stop_requested()) {
      outcome = std::unexpected(cancelled());
      break;
    }
    if (parts_.recording_active && parts_.recording_active()) {
      handle.waiting(std::string(kWaitingForRecording));
      // Local, because no other thread notifies them; they serve only as a sleep that the stop
      // token can interrupt.
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      // Polls the recording; a cancellation wakes it at once.
      while (parts_.recording_active() && !token.stop_requested())
        wake.wait_for(lock, token.get_token(), kTick, [] { return false; });
      continue;
    }
    bool paused_for_recording = false;
    outcome = attempt(context, backup_id, token, paused_for_recording, handle);
    // The stop source is looked at again because a stop request and a recording can coincide; the
    // stop request wins and the job ends.
    if (!outcome && outcome.error().code() == WorkspaceErrorCode::Cancelled && !token.stop_requested() &&
        paused_for_recording)
      continue;
    break;
  }
  // No longer cancellable once its outcome is known: cleared before the job shows it, so a cancel
  // of a job already shown as ended never reports success.
  {
    core::base::MutexLock lock(active_mutex_);
    if (active_ && active_->job_id == handle.id()) active_.reset();
  }
  if (outcome) {
    // A deferred cleanup still counts as success, since the backup itself is recorded by then.
    std::string done =
        outcome->cleanup_deferred ? "Backup verified · older backup cleanup deferred" : "Backup verified.";
    if (outcome->earlier_unfinished) done += std::string(" ") + std::string(kEarlierUnfinished);
    handle.complete(done);
  } else if (outcome.error().code() == WorkspaceErrorCode::Cancelled) {
    handle.finish_with(JobStatus::Cancelled, "Backup cancelled.", std::nullopt);
  } else {
    handle.finish_with(JobStatus::Failed, outcome.error().message(), outcome.error().message());
  }
  // Given back only after the job shows its end, so a start made between the two still gets the
  // conflict error. The workspace run is let go last.
  release_permit();
  { [[maybe_unused]] workflow::jobs::WorkspaceRun ended = std::move(run); }
}

Status BackupService::start_verified_for_update(const RecoveryContext& context) {
  auto started = TRY(launch(context, std::nullopt));
  for (;;) {
    const auto record = started.handle->record_for_generation();
    if (!record) return std::unexpected(WorkspaceError::conflict("The backup was interrupted. Try updating again."));
    // The type and id are compared at each look, before the status is taken as that of this
    // backup.
    if (record->kind.type != workflow::jobs::JobType::Backup || record->kind.backup_id != started.backup_id)
      return std::unexpected(stopped());
    switch (record->status) {
      case JobStatus::Queued:
      case JobStatus::Running: {
        // The job table has no waiter to wake: look again in 100 ms.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Continues the for loop, as a switch takes only break.
        continue;
      }
      // Going on would need an unlock and a resume, so the caller gets an error instead of an
      // open-ended wait.
      case JobStatus::Paused:
        return std::unexpected(
            WorkspaceError::vault_locked("The backup paused. Unlock Talvorin and try updating again."));
      case JobStatus::Failed:
        return std::unexpected(WorkspaceError::vault(record->error.value_or("The backup failed. Try updating again.")));
      case JobStatus::Cancelled:
        return std::unexpected(cancelled());
      case JobStatus::Completed: {
        // The status alone is not enough for an update: the vault must also confirm this backup
        // id, and a failure to get access to it counts as a failure too.
        const auto access = TRY(parts_.vault->try_access());
        if (!TRY(vault::backup::backup_was_completed(*parts_.vault, started.backup_id)))
          return std::unexpected(
              WorkspaceError::vault("The backup's verified receipt is missing. Try updating again."));
        return {};
      }
    }
  }
}

Result<std::optional<RecoveryContext>> backup_before_update(vault::Vault& vault,
                                                            const std::function<Result<RecoveryContext>()>& bind) {
  const auto configuration = TRY(vault::backup::backup_configuration(vault));
  if (!configuration.destination) return std::optional<RecoveryContext>();
  const std::int64_t now = vault::now_unix_ms();
  // Without an earlier success the age stays the whole time since 1970, far over a day, so a
  // backup is asked for.
  std::int64_t age = now;
  if (configuration.last_success_at && __builtin_sub_overflow(now, *configuration.last_success_at, &age))
    age = INT64_MAX;
  // A success exactly 86,400,000 ms ago needs no backup here, though automatic_due already counts
  // it as due. A success dated in the future gives a negative age and needs none either.
  if (age <= kDayMs) return std::optional<RecoveryContext>();
  return std::optional<RecoveryContext>(TRY(bind()));
}

Status BackupService::cancel(std::string_view job_id) {
  core::base::MutexLock lock(active_mutex_);
  if (!active_ || active_->job_id != job_id)
    return std::unexpected(WorkspaceError::conflict("This backup has already stopped."));
  // Only a request: the call returns before the job has ended. A wait for a recording wakes at
  // once, while a running attempt passes the request on at its next tick.
  active_->token.request_stop();
  return {};
}

bool BackupService::automatic_idle() const {
  if (parts_.recording_active && parts_.recording_active()) return false;
  for (const auto& job : parts_.jobs->list()) {
    if (domain::speech::is_active(job.status)) return false;
    // A paused backup holds automatic ones back, so that no second one starts while it can still
    // be resumed.
    if (job.kind.type == workflow::jobs::JobType::Backup && job.status == JobStatus::Paused) return false;
  }
  return true;
}

Result<bool> BackupService::automatic_due() const {
  const auto configuration = TRY(vault::backup::backup_configuration(*parts_.vault));
  if (!configuration.automatic || !configuration.destination) return false;
  if (!configuration.last_success_at) return true;
  const std::int64_t now = vault::now_unix_ms();
  std::int64_t age = 0;
  // The subtraction overflows only for a stored time far outside real dates; INT64_MAX then makes
  // the backup due.
  if (__builtin_sub_overflow(now, *configuration.last_success_at, &age)) age = INT64_MAX;
  // Due from exactly 24 hours on: an age of 86,400,000 passes, 86,399,999 does not.
  return age > kDayMs - 1;
}

void BackupService::automatic_pass(const std::function<Result<RecoveryContext>()>& bind) {
  // A return before last_attempt_ is set leaves the next pass free to try again a minute later;
  // once it is set, the attempt counts even if it fails.
  const std::uint64_t generation = parts_.vault->close_generation();
  {
    core::base::MutexLock lock(automatic_mutex_);
    // Steady time, so a changed wall clock neither shortens nor stretches the wait.
    if (last_attempt_ && last_attempt_->first == generation &&
        std::chrono::steady_clock::now() - last_attempt_->second < std::chrono::seconds(86'400))
      return;
  }
  // A first look without a share of the workspace. It is repeated below because a job or a
  // recording may have started since.
  if (!automatic_idle()) return;
  std::uint64_t checked = 0;
  {
    // The check holds a share of the workspace; the launch takes its own.
    const auto access = parts_.vault->try_access();
    if (!access) return;
    // Read again under the share, as the value from the top may belong to an earlier opening. The
    // comparisons that follow give up if the workspace was closed during the check or while bind
    // ran.
    checked = parts_.vault->close_generation();
    auto due = automatic_due();
    if (!due || !*due || !automatic_idle() || parts_.vault->close_generation() != checked) return;
  }
  auto context = bind();
  if (!context || parts_.vault->close_generation() != checked) return;
  {
    core::base::MutexLock lock(automatic_mutex_);
    // Stored before the start, so a refused one, for example because another backup holds the
    // permit, is not repeated every minute. After an attempt at 10:00 the next comes a day later
    // or after a reopening.
    last_attempt_ = std::pair{checked, std::chrono::steady_clock::now()};
  }
  if (auto started = start(*context); !started) {
    platform::log::warning("talvorin-backup: automatic start deferred code={}", started.error().code());
  }
}

void BackupService::start_automatic_loop(const std::shared_ptr<BackupService>& service,
                                         std::function<Result<RecoveryContext>()> bind) {
  (void)core::tasks::runtime().spawn_thread(
      [weak = std::weak_ptr<BackupService>(service), bind = std::move(bind)](std::stop_token stop) {
        std::mutex mutex;
        std::condition_variable_any woken;
        for (;;) {
          {
            // Nothing notifies: only the runtime's stop cuts the pause short.
            std::unique_lock lock(mutex);
            // The pause comes first, so the first pass runs a minute after the loop begins.
            woken.wait_for(lock, stop, std::chrono::seconds(60), [] { return false; });
          }
          if (stop.stop_requested()) return;
          // Held for one pass only, so this thread does not keep the service alive; once the
          // service is gone, the loop ends at its next wake, up to 60 s later.
          auto held = weak.lock();
          if (!held) return;
          held->automatic_pass(bind);
        }
      });
}

}  // namespace talvorin::services::backup
