// MoodAnalysisService: the emotional tone of one speaker of a session, as a background job. A
// run cuts the speaker's transcript lines into token windows (a tokenizing thread feeding a
// channel of at most two batches of 16), has the engine worker's emotion classifier score each
// batch under its own engine lease (priority 5, so other work runs between batches), turns each
// line's scores into 28 probabilities and stores one mood moment per line. Every run ends in
// exactly one of Completed "Mood analysis ready.", Cancelled or Failed, and every path that
// stores nothing releases the vault's mood run.
//
// Thread contract: shared by reference counting; every member may be called from any thread
// but the blocking pool's, and blocks until its answer. Lock order: the workspace access, then
// `runs_mutex_`, which is held only to insert, remove or cancel a run entry (and, in `cancel`,
// to read the job's record).
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "domain/mood/mood_windows.hpp"
#include "ondevice/engine/requests/emotion_request.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "services/mood/emotion_tokenizer.hpp"
#include "vault/mood/mood.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::mood {

using workflow::jobs::JobRecord;

inline constexpr std::string_view kJobLabel = "Analyse mood";
inline constexpr std::size_t kBatchWindows = 16;
inline constexpr std::size_t kChannelBatches = 2;
inline constexpr ondevice::engine::Priority kMoodPriority = 5;

// One unit of classification work: a window of one line, and whether it is that line's last.
struct TokenizedWindow {
  std::string line_id;
  double start_seconds = 0;
  double end_seconds = 0;
  domain::mood::TokenWindow window;
  bool last = false;
};
using WindowBatch = std::vector<TokenizedWindow>;

class MoodAnalysisService : public std::enable_shared_from_this<MoodAnalysisService> {
 public:
  static std::shared_ptr<MoodAnalysisService> create(std::shared_ptr<vault::Vault> vault,
                                                     std::shared_ptr<ondevice::engine::ModelCoordinator> models,
                                                     std::shared_ptr<workflow::jobs::JobManager> jobs);

  Result<JobRecord> start(std::string session_id, std::string speaker_id);
  // A Failed job tried again (expected Failed) or a Paused one resumed (expected Paused).
  Result<JobRecord> restart_job(std::string job_id, workflow::jobs::JobStatus expected);
  Result<JobRecord> cancel(std::string_view job_id);
  // After an unlock: each paused mood job among `handles` runs again; one that cannot fails with
  // the reason.
  void resume_after_unlock(const std::vector<workflow::jobs::JobHandle>& handles);
  // Ends a run in the vault without results; a failure is only written to standard error.
  void release_run(const vault::mood::MoodRunIdentity& run);

  // Runs launched and not yet ended.
  std::size_t running() const;

 private:
  struct RunState;
  struct RunEntry {
    std::stop_source token;
    std::int64_t generation = 0;
  };

  MoodAnalysisService(std::shared_ptr<vault::Vault> vault, std::shared_ptr<ondevice::engine::ModelCoordinator> models,
                      std::shared_ptr<workflow::jobs::JobManager> jobs)
      : vault_(std::move(vault)), models_(std::move(models)), jobs_(std::move(jobs)) {}

  Result<vault::mood::MoodRun> begin(const std::string& session_id, const std::string& speaker_id);
  Result<JobRecord> launch(workflow::jobs::JobHandle handle, vault::mood::MoodRun run);
  void run_task(std::shared_ptr<RunState> state);
  Result<bool> analyse(RunState& state);
  Result<ondevice::engine::EmotionOutput> classify(RunState& state, const WindowBatch& batch, std::uint8_t percent);

  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<ondevice::engine::ModelCoordinator> models_;
  std::shared_ptr<workflow::jobs::JobManager> jobs_;
  mutable std::mutex runs_mutex_;
  std::map<std::string, RunEntry, std::less<>> runs_;  // job id -> the run's token and generation
};

}  // namespace talvorin::services::mood
