// The jobs a lock paused, taken up again at the end of an unlock: each kind resumes through its
// own service, a voice learning never resumes (its capture ended with the lock), and a job whose
// resume fails is finished as failed with its kind's sentence, so no job stays paused for ever.
// Blocks while the actions run; call it from a thread of its own.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "workflow/jobs/job_handle.hpp"
#include "workflow/jobs/job_manager.hpp"

namespace talvorin::app::setup {

// How each kind that resumes does so, by the job's id; a missing action counts as a failure.
struct PausedJobActions {
  std::function<Status(const std::string&)> backup;
  std::function<Status(const std::string&)> voice_recognition;
  std::function<Status(const std::string&)> transcription;
  std::function<Status(const std::string&)> mood_analysis;
  std::function<Status(const std::string&)> summary;
};

// The sentence a job of `type` that cannot resume finishes with; none for the kinds a lock does
// not resume (downloads, preparation, the knowledge index, imports).
std::optional<std::string_view> resume_failure_message(workflow::jobs::JobType type);

// One after the other, in the order given; a job gone or no longer paused is left alone.
void resume_paused_jobs(workflow::jobs::JobManager& jobs, const std::vector<workflow::jobs::JobHandle>& handles,
                        const PausedJobActions& actions);

}  // namespace talvorin::app::setup
