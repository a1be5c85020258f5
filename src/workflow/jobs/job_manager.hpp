// JobManager: the table of background jobs the jobs panel shows, and the registry of
// running workspace work. One per process, shared by every service.
//
// Lock order: the run registry (`runs_->mutex`) before the job table (`table_mutex_`), and
// the job table before the event publisher's queue (snapshots are queued while the table
// is locked, so they stay in change order). No lock is held while waiting for a run to end:
// the waiting operations copy the runs first. The members each lock guards are marked with it
// (GUARDED_BY, checked by clang's build). Every operation may be called from any thread;
// pause_workspace, cancel_clinical_session and pause_inference block until runs have ended.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/thread_annotations.hpp"
#include "core/ipc/workspace_error.hpp"
#include "workflow/events/workspace_events.hpp"
#include "workflow/jobs/job_handle.hpp"
#include "workflow/jobs/job_record.hpp"
#include "workflow/jobs/workspace_run.hpp"

namespace talvorin::workflow::jobs {

inline constexpr std::size_t kKeptFinishedJobs = 20;

// Sets `cancellable` and `retryable` from the status and kind; clears `blockedBy` unless queued.
void refresh_actions(JobRecord& record);

class JobManager : public std::enable_shared_from_this<JobManager> {
 public:
  static std::shared_ptr<JobManager> create(std::shared_ptr<events::WorkspaceEvents> events);

  JobHandle create_with_speaker(JobKind kind, std::string label, std::optional<std::string> speaker);
  std::optional<JobRecord> get(std::string_view id) const;
  // A handle under the job's current generation: for finishing a job whose own work did not
  // start again (a resume that failed after it restarted the job).
  std::optional<JobHandle> current_handle(std::string_view id);
  std::vector<JobRecord> list() const;
  // Whether any workspace run is registered (read under the runs' lock).
  bool any_workspace_run() const;
  // A handle under a new generation for a paused or failed job whose previous run has ended.
  // `announce` false leaves the page to hear of it from the caller's next update of the job, which
  // must follow at once: the moment in between is not sent as a change of its own.
  std::optional<JobHandle> restart(std::string_view id, bool announce = true);
  bool pause_generation(const JobHandle& handle, std::string detail, bool strict);

  Result<WorkspaceRun> register_workspace_run(std::optional<JobHandle> job, std::stop_source cancel,
                                              std::optional<std::string> session_id);
  Result<WorkspaceRun> track_private_session(std::string_view chat_id, std::stop_source cancel);
  // Lock and sign-out: refuses new runs, pauses the jobs of running work, cancels every run
  // and waits until each has ended.
  void pause_workspace();
  Result<std::vector<JobHandle>> resume_workspace();
  Status clear_workspace();
  // Consent withdrawal: stops every job and run of the session and waits for those runs.
  void cancel_clinical_session(std::string_view session_id);
  // The same after a restore replaced the session's workspace, with the restore's own words.
  void cancel_restored_session(std::string_view session_id);
  // The sessions that paused jobs refer to, ascending.
  std::vector<std::string> paused_sessions() const;
  // The user's pause of a running summary or transcription.
  Result<JobRecord> pause_inference(std::string_view job_id);

  explicit JobManager(std::shared_ptr<events::WorkspaceEvents> events);

 private:
  friend class JobHandle;

  void cancel_session(std::string_view session_id, std::string_view detail);

  struct JobEntry {
    JobRecord record;
    std::uint64_t generation;
  };

  enum class Finish { No, IfTerminal };

  // The common update path behind every handle operation; `change` returns false (having
  // changed nothing) when the current status does not allow the operation.
  template <class Change>
  bool apply(const JobHandle& handle, Finish finish, Change change);

  JobEntry* find_locked(std::string_view id) REQUIRES(table_mutex_);
  const JobEntry* find_locked(std::string_view id) const REQUIRES(table_mutex_);
  std::vector<JobRecord> list_locked() const REQUIRES(table_mutex_);
  void prune_locked() REQUIRES(table_mutex_);
  void queue_snapshot_locked() REQUIRES(table_mutex_);

  // Set at construction; each guards itself (the runs under `runs_->mutex`).
  std::shared_ptr<events::WorkspaceEvents> events_;
  std::shared_ptr<WorkspaceRuns> runs_;

  // The job table: taken after `runs_->mutex`, before the event publisher's queue.
  mutable core::base::Mutex table_mutex_;
  std::vector<JobEntry> entries_ GUARDED_BY(table_mutex_);  // newest first
  std::uint64_t next_number_ GUARDED_BY(table_mutex_) = 0;
};

}  // namespace talvorin::workflow::jobs
