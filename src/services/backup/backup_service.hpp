// BackupService: turns a request for an encrypted backup into a job of the job table and runs
// it: one backup at a time, never while a recording is in progress (the job waits, and a
// recording that starts mid-way sends it back to wait and start over), stopped by a workspace
// lock through its registered run and resumable after unlock. Also the automatic loop, which
// once a minute starts a backup when one is due and the workspace is idle.
//
// Thread safety: one shared instance; any thread. The job permit is an atomic flag taken
// without waiting; `active_mutex_` and `automatic_mutex_` are leaf mutexes held for a few
// statements, each guarding the member after it (GUARDED_BY, checked by clang's build). Job
// tasks run on the runtime's blocking pool.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>

#include "core/base/thread_annotations.hpp"
#include "services/backup/backup_work.hpp"
#include "services/backup/recovery_context.hpp"
#include "services/backup/recovery_service.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::backup {

inline constexpr std::string_view kJobLabel = "Back up workspace";
inline constexpr std::string_view kStopped = "The encrypted backup could not continue. Try again.";
// Said once, by the next backup into the folder, of one that stopped part-way.
inline constexpr std::string_view kEarlierUnfinished =
    "The previous backup did not finish; its unfinished files were removed.";

std::string_view stage_text(domain::backup::BackupStage stage);

struct StartedBackup {
  workflow::jobs::JobRecord record;
  std::optional<workflow::jobs::JobHandle> handle;
  std::string backup_id;
};

// Before an update: a context to back up with when a destination is set and the last success
// is more than 24 hours old (or there was none); none when no backup is needed.
Result<std::optional<RecoveryContext>> backup_before_update(vault::Vault& vault,
                                                            const std::function<Result<RecoveryContext>()>& bind);

class BackupService : public std::enable_shared_from_this<BackupService> {
 public:
  struct Parts {
    std::shared_ptr<vault::Vault> vault;
    std::shared_ptr<RecoveryKeyService> recovery_keys;
    std::shared_ptr<workflow::jobs::JobManager> jobs;
    std::function<bool()> recording_active;
    vault::backup::StepProbe probe;  // tests only
  };
  static std::shared_ptr<BackupService> create(Parts parts);

  Result<workflow::jobs::JobRecord> start(const RecoveryContext& context);
  Result<workflow::jobs::JobRecord> resume_paused(const RecoveryContext& context, std::string_view job_id);
  Status cancel(std::string_view job_id);
  // Launches a backup and waits until its job has ended; success only for a completed,
  // recorded backup.
  Status start_verified_for_update(const RecoveryContext& context);

  // Removes what a backup cut off by the end of the last run left in the backup folder, unless a
  // backup runs now (that one removes it and says so). True when anything was removed. Blocks.
  Result<bool> clear_unfinished_at_start();

  // No recording, no queued or running job, no paused backup.
  bool automatic_idle() const;
  // Due: automatic on, a destination set, and no success within the last 24 hours.
  Result<bool> automatic_due() const;
  // One pass of the automatic loop; `bind` makes the context when a backup is due.
  void automatic_pass(const std::function<Result<RecoveryContext>()>& bind);
  // The loop on a thread of its own: a pass every 60 s while the service lives.
  static void start_automatic_loop(const std::shared_ptr<BackupService>& service,
                                   std::function<Result<RecoveryContext>()> bind);

  explicit BackupService(Parts parts) : parts_(std::move(parts)) {}

 private:
  struct Active {
    std::string job_id;
    std::stop_source token;
  };
  Result<StartedBackup> launch(const RecoveryContext& context, std::optional<std::string> job_id);
  void run_job(workflow::jobs::JobHandle handle, workflow::jobs::WorkspaceRun run, RecoveryContext context,
               std::string backup_id, std::stop_source token);
  Result<BackupCompletion> attempt(const RecoveryContext& context, const std::string& backup_id,
                                   const std::stop_source& token, bool& paused_for_recording,
                                   workflow::jobs::JobHandle& handle);
  void release_permit() { permit_.store(false); }

  Parts parts_;
  std::atomic<bool> permit_{false};
  // The backup running, for a cancel to find.
  core::base::Mutex active_mutex_;
  std::optional<Active> active_ GUARDED_BY(active_mutex_);
  // The last automatic attempt (close generation, time): the next waits a day unless the
  // workspace was opened again since.
  core::base::Mutex automatic_mutex_;
  std::optional<std::pair<std::uint64_t, std::chrono::steady_clock::time_point>> last_attempt_
      GUARDED_BY(automatic_mutex_);
};

}  // namespace talvorin::services::backup
