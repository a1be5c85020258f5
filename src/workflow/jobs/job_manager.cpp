/*
 * Keeps the in-memory table of background jobs and the registry of runs working on them, and
 * carries each from creation to its end. A job gets a handle stamped with a generation; handle
 * updates go through apply, which refuses a handle whose generation no longer matches. Pausing,
 * restarting or cancelling a job raises that number, so late reports from the previous attempt
 * have no effect. Running work holds a WorkspaceRun, whose destruction removes it from the
 * registry and wakes those waiting for it. Stopping work therefore goes in order: mark the jobs,
 * request cancellation, then wait with the locks released.
 */
#include "workflow/jobs/job_manager.hpp"

#include <algorithm>
#include <future>

#include "domain/identifier.hpp"
#include "workflow/jobs/run_ids.hpp"

namespace talvorin::workflow::jobs {
namespace {

constexpr std::string_view kPausedByLock = "Paused · workspace locked";
// Shown from the user's pause until the run has really ended; pause_inference then replaces it
// with kPausedByUser.
constexpr std::string_view kPausingByUser = "Pausing · stopping processing…";
constexpr std::string_view kPausedByUser = "Paused · Resume restarts this processing job.";
constexpr std::string_view kConsentWithdrawn = "Stopped · consent withdrawn";
constexpr std::string_view kWorkspaceRestored = "Stopped · workspace restored";
constexpr std::string_view kStoppingImport = "Stopping audio preparation…";

struct Actions {
  bool cancellable;
  bool retryable;
};

// What a kind of job permits at all; refresh_actions combines this with the status.
// ModelPreparation, for example, can be retried after a failure but not cancelled while it runs.
Actions actions_of(JobType kind) {
  switch (kind) {
    case JobType::AudioImport:
      return {true, false};
    case JobType::ModelDownload:
      return {true, true};
    case JobType::ModelPreparation:
      return {false, true};
    case JobType::Backup:
      return {true, false};
    case JobType::KnowledgeIndex:
      return {false, false};
    case JobType::VoiceRecognition:
      return {false, false};
    case JobType::VoiceLearning:
      return {false, false};
    case JobType::Transcription:
      return {true, true};
    case JobType::MoodAnalysis:
      return {true, true};
    case JobType::Summary:
      return {true, true};
  }
  return {false, false};
}

// Failed is accepted too, so a report through a handle that is still current brings a failed job
// back to Queued or Running.
bool may_run(JobStatus s) { return is_active(s) || s == JobStatus::Failed; }

// Progress never goes down within a stage and never exceeds 100.
void raise_progress(JobRecord& r, std::uint8_t value) {
  // With 40 stored, a report of 25 leaves 40, and a report of 130 stores 100.
  const std::uint8_t clamped = std::min<std::uint8_t>(value, 100);
  r.progress = r.progress ? std::max(*r.progress, clamped) : clamped;
}

// Also resets the stage's start time, because restart, pause_generation and cancel_session change
// records without going through apply, which otherwise maintains it. Progress is left for the
// caller to decide.
void clear_stage_fields(JobRecord& r) {
  r.stage.reset();
  r.transcription_stage.reset();
  r.stage_started_at.reset();
  r.summary_stage.reset();
}

// An unset stage compares unequal to Saving. A strict pause is refused in this state, so the user
// cannot interrupt a result while it is being saved.
bool is_saving(const JobRecord& r) {
  return r.summary_stage == SummaryStage::Saving || r.transcription_stage == TranscriptionStage::Saving;
}

// Jobs of the three excluded kinds are refused by register_workspace_run, so pause_workspace
// neither pauses them nor waits for them.
bool has_workspace_runs(JobType kind) {
  return kind != JobType::ModelDownload && kind != JobType::ModelPreparation && kind != JobType::KnowledgeIndex;
}

WorkspaceError cannot_start() { return WorkspaceError::conflict("This background job cannot start."); }

}  // namespace

// Must follow every status change, as both flags are recomputed from scratch. That also undoes a
// flag set by hand: pause_generation forces retryable to false, and a later call from
// pause_inference restores it.
void refresh_actions(JobRecord& r) {
  if (r.status != JobStatus::Queued) r.blocked_by.reset();
  const Actions a = actions_of(r.kind.type);
  r.cancellable = is_active(r.status) && a.cancellable;
  r.retryable = (r.status == JobStatus::Paused || r.status == JobStatus::Failed) && a.retryable;
}

// --- WorkspaceRun ---------------------------------------------------------------------

WorkspaceRun::WorkspaceRun(RunKey key, std::shared_ptr<WorkspaceRuns> runs, std::stop_source done)
    : key_(std::move(key)), runs_(std::move(runs)), done_(std::move(done)) {}

// Moving the shared pointer leaves the source's runs_ null, which its destructor takes as the sign
// that another object now owns the registration.
WorkspaceRun::WorkspaceRun(WorkspaceRun&& other) noexcept
    : key_(std::move(other.key_)), runs_(std::move(other.runs_)), done_(std::move(other.done_)) {}

// The end of a run. The calling thread must not hold the registry lock here, unless the object has
// been moved from.
WorkspaceRun::~WorkspaceRun() {
  if (!runs_) return;  // moved from
  core::base::MutexLock lock(runs_->mutex);
  // The entry goes before done_ is signalled, so a woken waiter finds the run already gone and
  // restart or resume_workspace is not refused on its account.
  std::erase_if(runs_->runs, [&](const Run& run) { return run.key == key_; });
  done_.request_stop();
}

// Blocks until a stop is requested on the token, and returns at once if that has already happened,
// because stop_callback then invokes its function during construction.
void wait_until_stopped(std::stop_token token) {
  std::promise<void> ended;
  auto future = ended.get_future();
  // Declared after the promise so that it is destroyed first: its destructor waits for a callback
  // still executing on another thread, which keeps the promise alive until set_value has returned.
  std::stop_callback on_stop(token, [&] { ended.set_value(); });
  future.wait();
}

// --- JobHandle ------------------------------------------------------------------------

JobHandle::JobHandle(std::string id, std::shared_ptr<JobManager> manager, std::uint64_t generation)
    : id_(std::move(id)), manager_(std::move(manager)), generation_(generation) {}

// Arguments left empty keep the stored values. A new stage text does not reset the progress here,
// so the number can only rise across such calls.
bool JobHandle::running(std::optional<std::string> stage, std::optional<std::uint8_t> progress,
                        std::optional<std::string> detail) {
  return manager_->apply(*this, JobManager::Finish::No, [&](JobRecord& r) {
    if (!may_run(r.status)) return false;
    r.status = JobStatus::Running;
    if (stage) r.stage = std::move(stage);
    if (progress) raise_progress(r, *progress);
    if (detail) r.detail = std::move(*detail);
    return true;
  });
}

bool JobHandle::waiting(std::string text) {
  return manager_->apply(*this, JobManager::Finish::No, [&](JobRecord& r) {
    if (!may_run(r.status)) return false;
    r.status = JobStatus::Queued;
    // Copied here because the next line moves the text away.
    r.stage = text;
    r.detail = std::move(text);
    // Needed because refresh_actions keeps blocked_by for a Queued job, so an earlier blocker
    // would stay visible.
    r.blocked_by.reset();
    return true;
  });
}

bool JobHandle::queued_behind(std::size_t place, std::optional<nlohmann::ordered_json> blocker) {
  return manager_->apply(*this, JobManager::Finish::No, [&](JobRecord& r) {
    if (!may_run(r.status)) return false;
    r.status = JobStatus::Queued;
    // The place is part of the stage text, so moving from "Queued · 3" to "Queued · 2" counts as a
    // stage change: apply restarts the stage time and queues a snapshot.
    r.stage = "Queued · " + std::to_string(place);
    r.blocked_by = std::move(blocker);
    r.detail = "Waiting for on-device processing.";
    // Without this, raise_progress would hold the number from before the wait as a floor once the
    // work reports again.
    r.progress.reset();
    r.transcription_stage.reset();
    r.summary_stage.reset();
    return true;
  });
}

bool JobHandle::transcribing_progress(TranscriptionStage stage, bool has_progress, std::uint8_t percent) {
  return manager_->apply(*this, JobManager::Finish::No, [&](JobRecord& r) {
    if (!may_run(r.status)) return false;
    r.status = JobStatus::Running;
    // Each transcription stage counts from its own start.
    if (r.transcription_stage != stage) r.progress.reset();
    // Stored after the comparison above, which needs the previous stage. Leaving a stage at 80 and
    // reporting 5 in the next gives 5, while 5 reported within the same stage leaves 80.
    r.transcription_stage = stage;
    r.stage = std::string(stage_text(stage));
    if (has_progress) raise_progress(r, percent);
    return true;
  });
}

bool JobHandle::summarizing(SummaryStage stage, std::optional<std::uint8_t> progress,
                            std::optional<std::string> detail) {
  return manager_->apply(*this, JobManager::Finish::No, [&](JobRecord& r) {
    if (!may_run(r.status)) return false;
    r.status = JobStatus::Running;
    r.summary_stage = stage;
    r.stage = std::string(stage_text(stage));
    r.progress = progress;  // stored exactly as the service passes it
    // Unlike running, a missing detail clears the old text, and a missing progress clears the old
    // number.
    r.detail = detail.value_or("");
    return true;
  });
}

bool JobHandle::audio_import_active() {
  return manager_->apply(*this, JobManager::Finish::No, [&](JobRecord& r) {
    if (!may_run(r.status)) return false;
    r.status = JobStatus::Running;
    r.stage = "Preparing audio";
    r.detail.clear();
    return true;
  });
}

bool JobHandle::publish_result() {
  return manager_->apply(*this, JobManager::Finish::No, [&](JobRecord& r) {
    if (!is_active(r.status)) return false;
    // Stops at the maximum instead of wrapping to 0, so the revision never goes backwards.
    if (r.result_revision != UINT32_MAX) ++r.result_revision;
    return true;
  });
}

bool JobHandle::complete(std::string detail) {
  return manager_->apply(*this, JobManager::Finish::IfTerminal, [&](JobRecord& r) {
    if (!is_active(r.status)) return false;
    r.status = JobStatus::Completed;
    r.detail = std::move(detail);
    r.progress = 100;
    clear_stage_fields(r);
    return true;
  });
}

// A finished job keeps its first outcome. A paused job accepts Running, Failed or Cancelled, but a
// late Completed is refused and the pause stands.
bool JobHandle::finish_with(JobStatus status, std::string detail, std::optional<std::string> error) {
  return manager_->apply(*this, JobManager::Finish::IfTerminal, [&](JobRecord& r) {
    if (is_terminal(r.status)) return false;
    if (r.status == JobStatus::Paused && status != JobStatus::Running && status != JobStatus::Failed &&
        status != JobStatus::Cancelled) {
      return false;
    }
    r.status = status;
    r.detail = std::move(detail);
    r.error = std::move(error);
    clear_stage_fields(r);
    return true;
  });
}

// Checks the generation and copies the record under one lock, so the copy cannot belong to a newer
// attempt.
std::optional<JobRecord> JobHandle::record_for_generation() const {
  core::base::MutexLock lock(manager_->table_mutex_);
  const auto* entry = manager_->find_locked(id_);
  if (entry == nullptr || entry->generation != generation_) return std::nullopt;
  return entry->record;
}

// --- JobManager: table ----------------------------------------------------------------

JobManager::JobManager(std::shared_ptr<events::WorkspaceEvents> events)
    : events_(std::move(events)), runs_(std::make_shared<WorkspaceRuns>()) {}

// Managers must be owned by a shared_ptr, as here: handles are built with shared_from_this, which
// throws otherwise.
std::shared_ptr<JobManager> JobManager::create(std::shared_ptr<events::WorkspaceEvents> events) {
  return std::make_shared<JobManager>(std::move(events));
}

// The pointer holds only while the table lock is held and until entries_ gains or loses an
// element.
JobManager::JobEntry* JobManager::find_locked(std::string_view id) {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const JobEntry& e) { return e.record.id == id; });
  return it == entries_.end() ? nullptr : &*it;
}

const JobManager::JobEntry* JobManager::find_locked(std::string_view id) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const JobEntry& e) { return e.record.id == id; });
  return it == entries_.end() ? nullptr : &*it;
}

std::vector<JobRecord> JobManager::list_locked() const {
  std::vector<JobRecord> out;
  out.reserve(entries_.size());
  for (const auto& e : entries_) out.push_back(e.record);
  return out;
}

// Counts from the front, so the finished jobs that stay are the most recently created, not the
// most recently ended. An old job that finishes behind 20 newer finished ones is dropped at once.
void JobManager::prune_locked() {
  std::size_t finished = 0;
  std::erase_if(entries_, [&](const JobEntry& e) {
    if (!is_terminal(e.record.status)) return false;
    return ++finished > kKeptFinishedJobs;
  });
}

void JobManager::queue_snapshot_locked() { events_->jobs_stage(to_json(list_locked())); }

// Finds the job, checks the generation, runs the change and then derives the remaining fields, all
// under one table lock. A change that returns false must leave the record untouched, since nothing
// is rolled back.
template <class Change>
bool JobManager::apply(const JobHandle& handle, Finish finish, Change change) {
  bool marked = false;
  {
    core::base::MutexLock lock(table_mutex_);
    JobEntry* entry = find_locked(handle.id());
    if (entry == nullptr || entry->generation != handle.generation()) return false;
    JobRecord& r = entry->record;
    const auto stage_before = r.stage;
    const auto blocker_before = r.blocked_by;
    if (!change(r)) return false;
    const auto now = now_rfc3339();
    // The start time moves only when the stage text differs, so repeated progress reports within a
    // stage keep it.
    if (r.stage != stage_before) r.stage_started_at = r.stage ? std::optional(now) : std::nullopt;
    r.updated_at = now;
    refresh_actions(r);
    if (finish == Finish::IfTerminal && is_terminal(r.status)) {
      // This may erase the very entry r refers to, so r must not be used after it.
      prune_locked();
      queue_snapshot_locked();
    } else if (r.stage != stage_before || r.blocked_by != blocker_before) {
      queue_snapshot_locked();
    } else {
      // A mere progress or detail change skips copying the whole table; the publisher is told
      // after the lock is released.
      marked = true;
    }
  }
  if (marked) events_->mark_jobs_changed();
  return true;
}

JobHandle JobManager::create_with_speaker(JobKind kind, std::string label, std::optional<std::string> speaker) {
  std::string id;
  {
    core::base::MutexLock lock(table_mutex_);
    // The counter is not reset by clear_workspace, so an old handle cannot match a job created
    // later.
    id = "job-" + std::to_string(++next_number_);
    JobRecord r;
    r.id = id;
    r.label = std::move(label);
    r.updated_at = now_rfc3339();
    r.status = JobStatus::Queued;
    // Both checks read kind before it is moved into the record below. For other kinds the speaker
    // is dropped.
    if (kind.type == JobType::MoodAnalysis) r.mood_speaker_id = std::move(speaker);
    if (kind.type == JobType::Summary) r.summary_client_speaker_id = std::move(speaker);
    r.kind = std::move(kind);
    refresh_actions(r);
    // Inserting at the front keeps the newest-first order that prune_locked counts on. The
    // generation 1 must equal the one given to the returned handle.
    entries_.insert(entries_.begin(), JobEntry{std::move(r), 1});
    prune_locked();
  }
  events_->mark_jobs_changed();
  return JobHandle(std::move(id), shared_from_this(), 1);
}

std::optional<JobRecord> JobManager::get(std::string_view id) const {
  core::base::MutexLock lock(table_mutex_);
  const auto* entry = find_locked(id);
  if (entry == nullptr) return std::nullopt;
  return entry->record;
}

std::vector<JobRecord> JobManager::list() const {
  core::base::MutexLock lock(table_mutex_);
  return list_locked();
}

bool JobManager::any_workspace_run() const {
  core::base::MutexLock lock(runs_->mutex);
  return !runs_->runs.empty();
}

// The job may move on once the lock is released; the handle is then stale and its updates are
// refused.
std::optional<JobHandle> JobManager::current_handle(std::string_view id) {
  std::uint64_t generation = 0;
  {
    core::base::MutexLock lock(table_mutex_);
    const JobEntry* entry = find_locked(id);
    if (entry == nullptr) return std::nullopt;
    generation = entry->generation;
  }
  return JobHandle(std::string(id), shared_from_this(), generation);
}

std::optional<JobHandle> JobManager::restart(std::string_view id, bool announce) {
  {
    // A paused job's old work may still be winding down. Refusing until its run is unregistered
    // keeps two attempts from working on one job.
    core::base::MutexLock lock(runs_->mutex);
    const bool still_running = std::any_of(runs_->runs.begin(), runs_->runs.end(),
                                           [&](const Run& run) { return run.job && run.job->id() == id; });
    if (still_running) return std::nullopt;
  }
  std::uint64_t generation = 0;
  {
    core::base::MutexLock lock(table_mutex_);
    JobEntry* entry = find_locked(id);
    if (entry == nullptr) return std::nullopt;
    JobRecord& r = entry->record;
    if (r.status == JobStatus::Paused) {
      r.status = JobStatus::Running;
    } else if (r.status == JobStatus::Failed) {
      r.status = JobStatus::Queued;
      // The failed run's words ("… did not finish.") are not the new run's.
      r.detail.clear();
    } else {
      return std::nullopt;
    }
    // Handles from the previous attempt become stale. A job created at 1 and paused to 2 restarts
    // at 3.
    generation = ++entry->generation;
    r.error.reset();
    clear_stage_fields(r);
    r.blocked_by.reset();
    // A resumed download shows where it stands.
    if (r.kind.type != JobType::ModelDownload) r.progress.reset();
    r.updated_at = now_rfc3339();
    refresh_actions(r);
  }
  if (announce) events_->mark_jobs_changed();
  return JobHandle(std::string(id), shared_from_this(), generation);
}

bool JobManager::pause_generation(const JobHandle& handle, std::string detail, bool strict) {
  {
    core::base::MutexLock lock(table_mutex_);
    JobEntry* entry = find_locked(handle.id());
    if (entry == nullptr || entry->generation != handle.generation()) return false;
    JobRecord& r = entry->record;
    if (!is_active(r.status) || (strict && is_saving(r))) return false;
    // The running work's handle is stale from here on.
    entry->generation = handle.generation() + 1;
    r.status = JobStatus::Paused;
    r.detail = std::move(detail);
    r.error.reset();
    r.progress.reset();
    clear_stage_fields(r);
    r.updated_at = now_rfc3339();
    refresh_actions(r);
    // The user's pause offers Retry only once the work has stopped.
    if (strict) r.retryable = false;
  }
  events_->mark_jobs_changed();
  return true;
}

// --- JobManager: runs -----------------------------------------------------------------

Result<WorkspaceRun> JobManager::register_workspace_run(std::optional<JobHandle> job, std::stop_source cancel,
                                                        std::optional<std::string> session_id) {
  // Held until the run is stored, so against pause_workspace a new run is either in the list it
  // copies or refused by the paused flag.
  core::base::MutexLock runs_lock(runs_->mutex);
  if (runs_->paused)
    return std::unexpected(WorkspaceError::conflict("Unlock Talvorin before starting background work."));

  RunKey key;
  if (job) {
    core::base::MutexLock table_lock(table_mutex_);
    const JobEntry* entry = find_locked(job->id());
    if (entry == nullptr || entry->generation != job->generation() || !is_active(entry->record.status) ||
        !has_workspace_runs(entry->record.kind.type)) {
      return std::unexpected(cannot_start());
    }
    // The job's own session, never the caller's.
    auto session = entry->record.kind.session();
    session_id = session ? std::optional<std::string>(*session) : std::nullopt;
    // With the generation in the key, a second run for the same attempt is refused while a
    // restarted job gets a key of its own.
    key = RunKey{true, job->id(), job->generation()};
  } else {
    key = RunKey{false, new_run_uuid(), 0};
  }
  const bool taken =
      std::any_of(runs_->runs.begin(), runs_->runs.end(), [&](const Run& run) { return run.key == key; });
  if (taken) return std::unexpected(cannot_start());

  // Separate from cancel: cancel asks the work to stop, done tells that it has. The copies in the
  // registry and in the returned object share one stop state.
  std::stop_source done;
  runs_->runs.push_back(Run{key, std::move(job), std::move(session_id), std::move(cancel), done});
  // The temporary is moved into the result and destroyed while the registry lock is still held;
  // its destructor returns early because it was moved from, and so does not try to take the lock
  // again.
  return WorkspaceRun(std::move(key), runs_, std::move(done));
}

Result<WorkspaceRun> JobManager::track_private_session(std::string_view chat_id, std::stop_source cancel) {
  auto id = TRY(domain::validate_uuid_id(chat_id, "Session ID"));
  // With no job attached, the run is reached by its session ID, or by pause_workspace, which
  // cancels every registered run.
  return register_workspace_run(std::nullopt, std::move(cancel), std::move(id));
}

void JobManager::pause_workspace() {
  std::vector<Run> copied;
  {
    core::base::MutexLock lock(runs_->mutex);
    runs_->paused = true;
    // Work needs this lock to unregister, so waiting while holding it would deadlock. The copies
    // still share the stop states of the originals.
    copied = runs_->runs;
  }
  for (Run& run : copied) {
    if (run.job) {
      auto record = get(run.job->id());
      // Audio imports are stopped by the cancellation alone.
      if (record && record->kind.type != JobType::AudioImport &&
          pause_generation(*run.job, std::string(kPausedByLock), false)) {
        core::base::MutexLock lock(runs_->mutex);
        // Only jobs paused by this call are remembered. One the user had already paused makes
        // pause_generation return false, so resume_workspace does not hand it back.
        runs_->paused_jobs.push_back(run.job->id());
      }
    }
    // Comes after the pause, so whatever the work reports on being cancelled arrives through a
    // stale handle and cannot replace the Paused status.
    run.cancel.request_stop();
  }
  // Waiting starts after every run has been asked to stop, so they wind down side by side. A
  // thread that must itself release one of these runs would block here forever.
  for (const Run& run : copied) wait_until_stopped(run.done.get_token());
}

Result<std::vector<JobHandle>> JobManager::resume_workspace() {
  core::base::MutexLock runs_lock(runs_->mutex);
  if (!runs_->runs.empty()) {
    return std::unexpected(WorkspaceError::conflict("Wait for background work to stop before unlocking."));
  }
  runs_->paused = false;
  core::base::MutexLock table_lock(table_mutex_);
  // Taking the list empties it, so a second call returns no handles for the same pause.
  std::vector<std::string> paused = std::exchange(runs_->paused_jobs, {});
  std::vector<JobHandle> handles;
  for (const auto& id : paused) {
    const JobEntry* entry = find_locked(id);
    // Jobs cancelled, restarted or removed since the lock are skipped. The others stay Paused
    // here; the caller receives handles at their present generation.
    if (entry != nullptr && entry->record.status == JobStatus::Paused) {
      handles.emplace_back(id, shared_from_this(), entry->generation);
    }
  }
  return handles;
}

Status JobManager::clear_workspace() {
  {
    // Both locks are held across the check and the clearing, so no run can register and no job can
    // start in between.
    core::base::MutexLock runs_lock(runs_->mutex);
    core::base::MutexLock table_lock(table_mutex_);
    const bool busy = !runs_->runs.empty() || std::any_of(entries_.begin(), entries_.end(),
                                                          [](const JobEntry& e) { return is_active(e.record.status); });
    if (busy)
      return std::unexpected(WorkspaceError::conflict("Wait for background work to finish before signing out."));
    entries_.clear();
  }
  events_->mark_jobs_changed();
  return {};
}

void JobManager::cancel_clinical_session(std::string_view session_id) { cancel_session(session_id, kConsentWithdrawn); }

void JobManager::cancel_restored_session(std::string_view session_id) {
  cancel_session(session_id, kWorkspaceRestored);
}

std::vector<std::string> JobManager::paused_sessions() const {
  std::vector<std::string> sessions;
  {
    core::base::MutexLock table_lock(table_mutex_);
    for (const JobEntry& entry : entries_) {
      if (entry.record.status != JobStatus::Paused) continue;
      if (auto session = entry.record.kind.session()) sessions.emplace_back(*session);
    }
  }
  std::sort(sessions.begin(), sessions.end());
  // Removes adjacent duplicates only, which is why the sort comes first.
  sessions.erase(std::unique(sessions.begin(), sessions.end()), sessions.end());
  return sessions;
}

void JobManager::cancel_session(std::string_view session_id, std::string_view detail) {
  std::vector<Run> copied;
  bool changed = false;
  {
    core::base::MutexLock runs_lock(runs_->mutex);
    core::base::MutexLock table_lock(table_mutex_);
    std::vector<std::string> stopped;
    for (JobEntry& entry : entries_) {
      JobRecord& r = entry.record;
      auto session = r.kind.session();
      if (!session || *session != session_id) continue;
      // Paused jobs are included, so none for this session is left to be resumed.
      if (!is_active(r.status) && r.status != JobStatus::Paused) continue;
      const auto now = now_rfc3339();
      if (r.kind.type == JobType::AudioImport) {
        // The import finishes its own job when it stops.
        r.detail = std::string(kStoppingImport);
      } else {
        // Makes the work's handle stale before its run is cancelled, so its closing report cannot
        // overwrite Cancelled. The import above keeps its generation because it still has to
        // report its own end.
        ++entry.generation;
        r.status = JobStatus::Cancelled;
        r.detail = std::string(detail);
        r.error.reset();
        r.progress.reset();
        clear_stage_fields(r);
        refresh_actions(r);
      }
      r.updated_at = now;
      stopped.push_back(r.id);
      changed = true;
    }
    // Also forgets these jobs in the list from the last lock, so a later resume_workspace does not
    // return them.
    std::erase_if(runs_->paused_jobs, [&](const std::string& id) {
      return std::find(stopped.begin(), stopped.end(), id) != stopped.end();
    });
    for (const Run& run : runs_->runs) {
      // Matches by session rather than by job, which includes runs from track_private_session. A
      // run without a session does not match.
      if (run.session_id == session_id) copied.push_back(run);
    }
  }
  if (changed) events_->mark_jobs_changed();
  for (Run& run : copied) run.cancel.request_stop();
  for (const Run& run : copied) wait_until_stopped(run.done.get_token());
}

Result<JobRecord> JobManager::pause_inference(std::string_view job_id) {
  Run run;
  {
    // Held until the job is marked Paused: the run cannot unregister in between, so the pause
    // applies to work that is still registered.
    core::base::MutexLock runs_lock(runs_->mutex);
    auto it = std::find_if(runs_->runs.begin(), runs_->runs.end(),
                           [&](const Run& r) { return r.job && r.job->id() == job_id; });
    if (it == runs_->runs.end()) return std::unexpected(WorkspaceError::conflict("This job is no longer running."));
    // A copy, because the registry entry is erased when the run ends, while its handle and done
    // token are needed after that.
    run = *it;
    auto record = get(job_id);
    if (!record) return std::unexpected(WorkspaceError::not_found("This job is no longer listed."));
    if (record->kind.type != JobType::Summary && record->kind.type != JobType::Transcription) {
      return std::unexpected(WorkspaceError::conflict("Only summary and transcription jobs can be paused here."));
    }
    if (!pause_generation(*run.job, std::string(kPausingByUser), true)) {
      return std::unexpected(WorkspaceError::conflict("This job is finishing or has already stopped."));
    }
  }
  run.cancel.request_stop();
  wait_until_stopped(run.done.get_token());

  {
    core::base::MutexLock lock(table_mutex_);
    JobEntry* entry = find_locked(job_id);
    // Confirms that nothing else changed the job during the wait. If the handle had generation 3,
    // the pause made it 4; a cancel_session meanwhile makes it 5, and its text is left alone.
    if (entry != nullptr && entry->generation == run.job->generation() + 1 &&
        entry->record.status == JobStatus::Paused) {
      entry->record.detail = std::string(kPausedByUser);
      refresh_actions(entry->record);  // Retry is offered now that the work has stopped
      entry->record.updated_at = now_rfc3339();
    }
  }
  events_->mark_jobs_changed();
  // Read again because the job may have been cancelled or removed during the wait; the caller gets
  // the record as it now stands.
  auto record = get(job_id);
  if (!record) return std::unexpected(WorkspaceError::not_found("This job is no longer listed."));
  return *record;
}

}  // namespace talvorin::workflow::jobs
