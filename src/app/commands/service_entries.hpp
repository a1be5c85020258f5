// Entries of services that join the application after these commands: the setup hook fills
// each in managed state when its service is built. Until then the command answers that the
// feature is unavailable. Entries may be called from any thread and may block.
#pragma once

#include <functional>
#include <string>

#include "core/ipc/workspace_error.hpp"
#include "domain/session/session_inputs.hpp"
#include "domain/session/session_record.hpp"
#include "domain/speech/job_record.hpp"

namespace talvorin::app::commands {

// The final transcription of a session from its stored audio: the new job's record.
struct TranscriptionStart {
  std::function<Result<domain::speech::JobRecord>(const std::string& session_id)> start;
};

// The page's retry of a failed or paused job, by the service that owns its kind; an empty entry
// means that service is not part of this build.
struct JobRetries {
  // Resumes a Paused transcription job, restarts a Failed one: the job's record.
  std::function<Result<domain::speech::JobRecord>(const std::string& job_id, domain::speech::JobStatus status)>
      transcription;
  // The same for a mood analysis job.
  std::function<Result<domain::speech::JobRecord>(const std::string& job_id, domain::speech::JobStatus status)>
      mood_analysis;
  // Restarts a Failed summary job, resumes a Paused one: the job's record.
  std::function<Result<domain::speech::JobRecord>(const std::string& job_id, domain::speech::JobStatus status)> summary;
};

// An uploaded session: redeems the audio token and admits the import; the new session.
struct AudioImportAdmission {
  std::function<Result<domain::session::SessionRecord>(const domain::session::ValidatedCreateSession& input)> admit;
};

}  // namespace talvorin::app::commands
