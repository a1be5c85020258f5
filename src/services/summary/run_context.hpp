// The state one launched summary run shares between its task and the engine's callbacks.
// Private to the service's sources. `stop_mutex` guards only `stop_reason`.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

#include "domain/notes/summary_output.hpp"
#include "workflow/jobs/job_handle.hpp"
#include "workflow/jobs/workspace_run.hpp"
#include "services/summary/summary_service.hpp"

namespace talvorin::services::summary {

struct SummaryService::RunContext {
  RunContext(std::shared_ptr<PreparedSummary> prepared, workflow::jobs::JobHandle handle)
      : prepared(std::move(prepared)), handle(std::move(handle)) {}

  std::shared_ptr<PreparedSummary> prepared;
  workflow::jobs::JobHandle handle;
  std::stop_source token;  // the run's: user cancel, lock, sign-out, consent withdrawal
  std::optional<workflow::jobs::WorkspaceRun> registration;

  std::stop_source child;  // the generation's: also stopped by a fault seen in a preview
  std::mutex stop_mutex;
  std::optional<domain::notes::summary::SummaryOutputError> stop_reason;
  std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  std::chrono::milliseconds queue_wait{0};
  bool stored_document = false;
};

}  // namespace talvorin::services::summary
