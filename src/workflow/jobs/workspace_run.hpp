// The registry of running workspace work and its registration guard. Long-running work
// registers a run (with the cancellation source its work observes) before it touches the
// workspace and keeps the WorkspaceRun until it has finished; dropping the guard, on any
// thread, unregisters the run and signals its end to everyone waiting for it.
// The registry's mutex comes before the job table's whenever both are taken.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/thread_annotations.hpp"
#include "workflow/jobs/job_handle.hpp"

namespace talvorin::workflow::jobs {

// A run's identity: the job it serves under one generation, or a fresh UUID for work
// without a job.
struct RunKey {
  bool for_job;
  std::string value;
  std::uint64_t generation;

  friend bool operator==(const RunKey& a, const RunKey& b) {
    if (a.for_job != b.for_job || a.value != b.value) return false;
    return !a.for_job || a.generation == b.generation;
  }
};

struct Run {
  RunKey key;
  std::optional<JobHandle> job;
  std::optional<std::string> session_id;
  std::stop_source cancel;  // observed by the work
  std::stop_source done;    // stopped when the run is unregistered
};

struct WorkspaceRuns {
  core::base::Mutex mutex;                                 // taken before the job table's
  std::vector<Run> runs GUARDED_BY(mutex);                 // in registration order
  std::vector<std::string> paused_jobs GUARDED_BY(mutex);  // paused by the last lock, to resume after unlock
  bool paused GUARDED_BY(mutex) = false;
};

class WorkspaceRun {
 public:
  WorkspaceRun(RunKey key, std::shared_ptr<WorkspaceRuns> runs, std::stop_source done);
  WorkspaceRun(WorkspaceRun&& other) noexcept;
  WorkspaceRun& operator=(WorkspaceRun&&) = delete;
  WorkspaceRun(const WorkspaceRun&) = delete;
  ~WorkspaceRun();

  const RunKey& key() const { return key_; }

 private:
  RunKey key_;
  std::shared_ptr<WorkspaceRuns> runs_;
  std::stop_source done_;
};

// Blocks until `token` is stopped; returns at once when it already is.
void wait_until_stopped(std::stop_token token);

}  // namespace talvorin::workflow::jobs
