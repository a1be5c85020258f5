// VoiceIdentityService: the voice settings, a client's voice status, the session voice review,
// the changes of stored voices, and the background voice work: a voice check after each final
// transcript (the session's undecided speakers matched against the clinician's and the
// client's stored voices) and learning a client's voice the clinician confirmed. Voice work
// runs as runs: one per session version, each on a thread of its own, one executing at a time,
// shown as a job once it has something to do. Every change of stored voice data holds the
// mutation lock for its whole run and raises the mutating flag, cancels and awaits the runs it
// could race with, and admits no new run until it ends.
//
// Thread contract: shared by reference counting; every member may be called from any thread
// but a blocking pool's. Each mutex guards the members listed under it (GUARDED_BY, checked by
// clang's build). Lock order: `mutation_` before `state_`, `state_` before a run's job lock and
// the job manager's (a check already queued answers with its job's record, a resumed one
// restarts its job); `state_` is never held across a wait; the execution permit
// (`permit_mutex_`) is independent of them all. Blocking: the reads, changes and
// `confirm_client` run vault work and wait for it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "core/base/thread_annotations.hpp"
#include "domain/voice/policy.hpp"
#include "domain/voice/records.hpp"
#include "domain/voice/session_view.hpp"
#include "core/ipc/workspace_error.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "vault/vault.hpp"
#include "services/voice_identity/voice_embedder.hpp"

namespace talvorin::services::voice_identity {

namespace dv = domain::voice;

// Told of each session whose speakers changed, so its searchable content is read again.
using SourceChanged = std::function<Status(std::string_view session_id)>;

inline constexpr std::size_t kMaxLiveRuns = 64;

class VoiceIdentityService : public std::enable_shared_from_this<VoiceIdentityService> {
 public:
  struct Parts {
    std::shared_ptr<vault::Vault> vault;
    std::shared_ptr<workflow::jobs::JobManager> jobs;
    std::shared_ptr<VoiceEmbedder> embedder;
    std::string fingerprint;       // of the installed voice model
    SourceChanged source_changed;  // may be empty: no index yet
  };

  // Fails when the installed voice model has no calibration: recognition would be unfounded.
  static std::expected<std::shared_ptr<VoiceIdentityService>, dv::VoiceError> calibrated(Parts parts);
  // The voice model has no calibration: reviews, settings, forgetting and learning a confirmed
  // client voice work; voice checks never name anyone until a calibrated model is installed.
  static std::shared_ptr<VoiceIdentityService> uncalibrated(Parts parts);

  // Empty without a calibration: no speaker is ever named then.
  const std::optional<dv::CalibratedPolicy>& policy() const { return policy_; }
  const std::string& fingerprint() const { return parts_.fingerprint; }

  // ----- Reads and changes of stored voices -----
  Result<dv::VoiceSettings> settings();
  Result<dv::ClientVoiceStatus> client_status(const domain::Uuid& client_id);
  Result<dv::SessionVoiceView> session_view(const domain::Uuid& session_id);
  Result<dv::VoiceSettings> save_settings(const dv::SaveVoiceSettingsInput& input);
  Result<dv::VoiceSettings> forget(const dv::ForgetVoiceInput& input);
  Result<dv::SessionVoiceView> review_speakers(const dv::ReviewVoiceSpeakersInput& input);
  Status dismiss_client(const dv::DismissClientVoiceInput& input);
  // Learns the offered client voice as a run of its own and waits for it.
  Result<dv::SessionVoiceView> confirm_client(const dv::ConfirmClientVoiceInput& input);

  // ----- Voice checks -----
  // The transcription's handover: a voice check of the committed transcript, whose outcome
  // is the job's.
  void final_transcript_committed(std::string_view session_id, std::int64_t generation,
                                  std::int64_t transcript_revision, std::int64_t speaker_revision);
  // Queues a voice check of `version`; the job's record when the run has one.
  Result<std::optional<workflow::jobs::JobRecord>> enqueue(const dv::VoiceSessionVersion& version,
                                                           std::optional<std::string> resume_job = std::nullopt);
  // After an unlock: a voice check the lock paused runs again for the session's current version.
  Status resume_paused(std::string_view job_id);
  // Cancels the runs of `session` (all runs without one) and waits until each has ended.
  void drain(std::optional<domain::Uuid> session, bool pause);
  // The session's consent changed: its voice work stops.
  void consent_changed(std::optional<domain::Uuid> session);
  // The workspace is being locked or signed out: no voice work is admitted until unlocked.
  void release_workspace();
  void workspace_unlocked();
  bool admits_work() const;
  // Runs not yet ended.
  std::size_t live_runs() const;

 private:
  struct Run {
    std::stop_source cancel;
    std::stop_source finished;
    dv::VoiceSessionVersion version;
    core::base::Mutex job_mutex;
    std::optional<workflow::jobs::JobHandle> job GUARDED_BY(job_mutex);
    std::optional<workflow::jobs::JobHandle> current_job();
  };
  enum class Outcome { Saved, NotSaved };

  VoiceIdentityService(Parts parts, std::optional<dv::CalibratedPolicy> policy);

  // The shape every change shares: the close generation read under access, then the change
  // on a thread of its own under the mutation lock, with the runs of `session` (all runs
  // without one) stopped first and the changed sessions told to the index.
  template <class T, class Change>
  Result<T> mutate(std::string_view lost_message, std::optional<domain::Uuid> session, Change change);

  void prune_locked() REQUIRES(state_);
  void execute(const std::shared_ptr<Run>& run);
  Result<Outcome> recognise(const std::shared_ptr<Run>& run);
  Result<dv::SessionVoiceView> learn_client(const std::shared_ptr<Run>& run, const dv::ConfirmClientVoiceInput& input,
                                            std::uint64_t close_generation);
  Result<std::vector<WindowAudio>> read_windows(const dv::VoiceIdentityInput& snapshot,
                                                const std::vector<dv::VoiceSpan>& windows, std::stop_token cancel);
  Result<std::vector<dv::VoiceVector>> embed(const std::shared_ptr<Run>& run, const std::vector<WindowAudio>& windows,
                                             EmbedUse use);
  Result<workflow::jobs::WorkspaceRun> register_job(const std::shared_ptr<Run>& run, workflow::jobs::JobHandle job);
  bool acquire_permit(std::stop_token cancel);
  void release_permit();

  Parts parts_;
  std::optional<dv::CalibratedPolicy> policy_;
  // Held by a change of stored voices for its whole run, and by a consent change or a release
  // while it drains the runs, so one runs at a time.
  core::base::Mutex mutation_;

  // The runs not yet pruned, and what admits new ones.
  mutable core::base::Mutex state_;
  std::vector<std::shared_ptr<Run>> runs_ GUARDED_BY(state_);
  bool paused_ GUARDED_BY(state_) = false;
  bool mutating_ GUARDED_BY(state_) = false;

  // The execution permit: one run executes at a time.
  std::mutex permit_mutex_;
  std::condition_variable_any permit_free_;
  bool permit_taken_ = false;  // under permit_mutex_
};

}  // namespace talvorin::services::voice_identity
