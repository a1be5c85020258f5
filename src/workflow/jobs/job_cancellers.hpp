// How the page's cancel reaches the service that owns a kind of job. Each service fills in
// its entry in the one object the setup hook registers in managed state; an empty entry means
// the service is not part of this build. Entries may be called from any thread and may block
// until the job's run has stopped.
#pragma once

#include <functional>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "workflow/jobs/job_record.hpp"

namespace talvorin::workflow::jobs {

struct JobCancellers {
  // Cancel the run of the job if it still runs; the job's current record.
  std::function<Result<JobRecord>(std::string_view job_id)> transcription;
  std::function<Result<JobRecord>(std::string_view job_id)> mood_analysis;
  std::function<Result<JobRecord>(std::string_view job_id)> summary;
  std::function<Status(std::string_view job_id)> backup;
  // Stops a running import and returns once it has ended; refuses an import that has
  // finished or is already writing into the vault.
  std::function<Status(std::string_view job_id)> audio_import;
};

}  // namespace talvorin::workflow::jobs
