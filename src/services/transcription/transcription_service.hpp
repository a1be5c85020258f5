// TranscriptionService: turns a session's stored or retained audio into its final transcript
// as a background job of the job table. Jobs start from the page (`start`), a finished
// recording (`start_recording_final`, with the live transcription's result to reuse) or a
// stored import (`start_import_final`, with its decoded audio); a failed job is retried with
// `restart_job`, one paused by a lock resumed with `resume_paused`, any stopped with `cancel`.
// Each launched job runs on a thread of its own (the run task) and ends in exactly one of
// Completed "Transcript ready.", Cancelled or Failed; its session never stays Transcribing.
//
// Thread contract: shared by reference counting; every member may be called from any thread
// but the blocking pool's and blocks until its answer. Lock order: the workspace access,
// then the edit lock of `TranscriptEdits` (held by a run only for its commit), then `runs_`,
// which is held only to insert, remove or cancel a token.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "ondevice/encoders/import_profile.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "services/knowledge/knowledge_changes.hpp"
#include "services/recording/live_finalization.hpp"
#include "services/transcription/transcript_edits.hpp"
#include "vault/sessions/transcript_commit.hpp"
#include "vault/sessions/transcription_runs.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::transcription {

using vault::sessions::TranscriptionRun;
using workflow::jobs::JobRecord;

inline constexpr std::string_view kJobLabel = "Transcribe conversation";
// The worker computes on the CPU alone on this platform; logs and live drafts say so.
inline constexpr std::string_view kComputeUnits = "cpuOnly";

// 16 kHz mono audio kept in memory for a transcription: segments of signed 16-bit samples.
// `reservation` is the share of the import budget the audio holds (none for a recording's);
// it is returned when the last copy of the audio goes.
struct RetainedPcm {
  std::vector<std::vector<std::int16_t>> segments;
  std::shared_ptr<const ondevice::encoders::PcmReservation> reservation;
  std::uint64_t samples() const;
};

// What a finished run task reports to tests and diagnostics; not part of the job record.
struct RunTiming {
  std::chrono::milliseconds queue_wait{0};
  std::uint32_t preemptions = 0;
};

class TranscriptionService : public std::enable_shared_from_this<TranscriptionService> {
 public:
  struct Parts {
    std::shared_ptr<vault::Vault> vault;
    std::shared_ptr<ondevice::engine::ModelCoordinator> models;
    std::shared_ptr<workflow::jobs::JobManager> jobs;
    std::shared_ptr<knowledge::KnowledgeChanges> knowledge;  // may be null: no index yet
    std::shared_ptr<TranscriptEdits> edits;
    // Told of each committed final transcript (session, generation, transcript and speaker
    // revisions), for the voice check that follows; may be empty.
    std::function<void(std::string_view, std::int64_t, std::int64_t, std::int64_t)> transcript_committed;
    // The machine whose budget bounds the audio imports keep for transcription; this one's when empty.
    std::optional<ondevice::encoders::AudioImportProfile> import_profile;
  };
  static std::shared_ptr<TranscriptionService> create(Parts parts);

  Result<JobRecord> start(std::string session_id);
  Result<JobRecord> start_with_audio(std::string session_id, std::optional<RetainedPcm> retained);
  Result<JobRecord> start_import_final(std::string session_id, RetainedPcm retained);
  // Takes over the live finalisation and the audio whatever the outcome; a `prior` error
  // (decided by the recording service) cancels the finalisation and is returned.
  Result<JobRecord> start_recording_final(std::string session_id, std::vector<std::vector<std::int16_t>> retained,
                                          std::optional<WorkspaceError> prior, recording::LiveFinalization live);
  Result<JobRecord> restart_job(std::string job_id, workflow::jobs::JobStatus expected);
  Result<JobRecord> resume_paused(std::string job_id);
  Result<JobRecord> cancel(std::string_view job_id);
  // After an unlock: each paused transcription job among `handles` runs again.
  void resume_after_unlock(const std::vector<workflow::jobs::JobHandle>& handles);

  // Runs launched and not yet ended.
  std::size_t running() const;
  // The one budget of 16 kHz audio that imports keep for their transcriptions.
  const std::shared_ptr<ondevice::encoders::ImportPcmBudget>& import_pcm_budget() const { return import_pcm_budget_; }

 private:
  struct FinalPassInput;
  struct RunState;

  explicit TranscriptionService(Parts parts);

  Result<TranscriptionRun> begin(const std::string& session_id);
  Result<JobRecord> launch(workflow::jobs::JobHandle handle, TranscriptionRun run,
                           std::optional<recording::LiveFinalization> live, std::optional<RetainedPcm> retained);
  void run_task(std::shared_ptr<RunState> state);
  void finish_run(RunState& state, Result<std::optional<vault::sessions::TranscriptCommit>> outcome);
  void reset_session(const TranscriptionRun& run);
  // The final run (final_run.cpp).
  Result<std::optional<vault::sessions::TranscriptCommit>> transcribe(RunState& state, FinalPassInput input);

  Parts parts_;
  std::shared_ptr<ondevice::encoders::ImportPcmBudget> import_pcm_budget_;
  mutable std::mutex runs_mutex_;
  std::map<std::string, std::stop_source, std::less<>> runs_;  // job id -> run token
};

}  // namespace talvorin::services::transcription
