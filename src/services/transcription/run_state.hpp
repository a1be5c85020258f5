// The state one launched transcription job shares between its run task, its final run and
// the live draft's publication. Private to the service's sources.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>

#include "workflow/jobs/job_handle.hpp"
#include "workflow/jobs/workspace_run.hpp"
#include "services/recording/live_finalization.hpp"
#include "services/transcription/transcription_service.hpp"

namespace talvorin::services::transcription {

struct TranscriptionService::RunState {
  workflow::jobs::JobHandle handle;
  TranscriptionRun run;
  std::stop_source token;
  std::optional<workflow::jobs::WorkspaceRun> registration;
  std::optional<recording::LiveFinalization> live;
  std::optional<RetainedPcm> retained;
  std::chrono::steady_clock::time_point launched;
};

// What the run task hands to the final run.
struct TranscriptionService::FinalPassInput {
  // Present exactly when a live draft is being published: how long its publication took.
  std::optional<std::shared_future<std::optional<std::chrono::milliseconds>>> publication;
  std::shared_ptr<const RetainedPcm> retained;
  std::optional<ondevice::engine::EngineLease> lease;
  bool reuse_speaker_evidence = false;
  ondevice::engine::Priority priority = 4;
  std::chrono::steady_clock::time_point launched;
  std::chrono::milliseconds live_finalize{0};
};

}  // namespace talvorin::services::transcription
