/*
 * Takes transcription jobs from request to final status. Each way of starting opens a run in the
 * vault, obtains a job handle and passes both to `launch`, which registers the run, checks consent
 * and starts a thread. That thread follows a live finalisation if there is one, publishes its
 * draft beside the final run, and lets `finish_run` settle session and job. The threads share one
 * `RunState`, and `runs_` holds its stop source by job id, which is how `cancel` reaches a run.
 */
#include "services/transcription/transcription_service.hpp"

#include <stop_token>
#include <thread>

#include "core/base/try.hpp"
#include "core/tasks/blocking.hpp"
#include "core/tasks/own_thread.hpp"
#include "domain/consent/consent_record.hpp"
#include "ondevice/engine/requests/transcription_stage.hpp"
#include "services/transcription/run_state.hpp"
#include "services/transcription/transcript_payload.hpp"
#include "vault/consent/consent.hpp"
#include "platform/log/log.hpp"

namespace talvorin::services::transcription {

namespace {

constexpr std::string_view kRequestStopped = "The transcription request stopped unexpectedly.";
constexpr std::string_view kCancelled = "Transcription cancelled.";

// Work the caller waits for but must not stop by going away: a thread of its own.
template <class Work>
auto detached(Work work) -> decltype(work()) {
  return core::tasks::run_on_own_thread(std::move(work), WorkspaceError::internal(std::string(kRequestStopped)));
}

WorkspaceError no_longer_listed() { return WorkspaceError::not_found("This job is no longer listed."); }

}  // namespace

std::uint64_t RetainedPcm::samples() const {
  std::uint64_t total = 0;
  for (const auto& segment : segments) total += segment.size();
  return total;
}

// A profile given in the parts sets the import budget; otherwise the current one does.
TranscriptionService::TranscriptionService(Parts parts)
    : parts_(std::move(parts)),
      import_pcm_budget_(std::make_shared<ondevice::encoders::ImportPcmBudget>(
          parts_.import_profile.value_or(ondevice::encoders::AudioImportProfile::current())
              .retained_pcm_budget_bytes)) {}

// Ownership by a shared pointer is required, because the starting methods and the run thread keep
// the service alive through `shared_from_this`.
std::shared_ptr<TranscriptionService> TranscriptionService::create(Parts parts) {
  return std::shared_ptr<TranscriptionService>(new TranscriptionService(std::move(parts)));
}

// The returned run carries the generation, which later goes back to the vault with a payload, a
// reset or a failure.
Result<TranscriptionRun> TranscriptionService::begin(const std::string& session_id) {
  auto access = TRY(parts_.vault->try_access());
  return core::tasks::workspace_blocking(std::move(access), [vault = parts_.vault, session_id] {
    return vault::sessions::begin_transcription(*vault, session_id);
  });
}

Result<JobRecord> TranscriptionService::start(std::string session_id) {
  return start_with_audio(std::move(session_id), std::nullopt);
}

Result<JobRecord> TranscriptionService::start_import_final(std::string session_id, RetainedPcm retained) {
  return start_with_audio(std::move(session_id), std::move(retained));
}

// Audio and models are checked before the run is opened, and the job is created last. A refusal on
// the way therefore leaves no job in the list.
Result<JobRecord> TranscriptionService::start_with_audio(std::string session_id, std::optional<RetainedPcm> retained) {
  // Taken on the caller's thread, so a refused access is reported before a thread is started.
  auto access = TRY(parts_.vault->try_access());
  return detached([self = shared_from_this(), access = std::move(access), session_id = std::move(session_id),
                   retained = std::move(retained)]() mutable -> Result<JobRecord> {
    TRY_VOID(core::tasks::workspace_blocking(std::move(access), [vault = self->parts_.vault, session_id] {
      return vault::sessions::require_session_audio(*vault, session_id);
    }));
    TRY_VOID(self->parts_.models->state().require_ready(domain::speech::ModelCapability::Transcription));
    auto run = TRY(self->begin(session_id));
    auto handle = self->parts_.jobs->create_with_speaker(workflow::jobs::JobKind::transcription(session_id),
                                                         std::string(kJobLabel), std::nullopt);
    return self->launch(std::move(handle), std::move(run), std::nullopt, std::move(retained));
  });
}

// Takes over the live finalisation, so each early exit has to cancel it and wait for its end
// before returning the error.
Result<JobRecord> TranscriptionService::start_recording_final(std::string session_id,
                                                              std::vector<std::vector<std::int16_t>> retained,
                                                              std::optional<WorkspaceError> prior,
                                                              recording::LiveFinalization live) {
  return detached([self = shared_from_this(), session_id = std::move(session_id), retained = std::move(retained),
                   prior = std::move(prior), live = std::move(live)]() mutable -> Result<JobRecord> {
    // An error from before this call ends the start here, with no run opened and no job created.
    if (prior) {
      (void)live.cancel_and_wait();
      return std::unexpected(*prior);
    }
    auto run = self->begin(session_id);
    if (!run) {
      (void)live.cancel_and_wait();
      return std::unexpected(run.error());
    }
    auto handle = self->parts_.jobs->create_with_speaker(workflow::jobs::JobKind::transcription(session_id),
                                                         std::string(kJobLabel), std::nullopt);
    return self->launch(std::move(handle), std::move(*run), std::move(live), RetainedPcm{std::move(retained), nullptr});
  });
}

Result<JobRecord> TranscriptionService::restart_job(std::string job_id, workflow::jobs::JobStatus expected) {
  auto access = TRY(parts_.vault->try_access());
  return detached([self = shared_from_this(), access = std::move(access), job_id = std::move(job_id),
                   expected]() -> Result<JobRecord> {
    auto record = self->parts_.jobs->get(job_id);
    if (!record) return std::unexpected(no_longer_listed());
    if (record->kind.type != workflow::jobs::JobType::Transcription) {
      return std::unexpected(WorkspaceError::validation("This is not a transcription job."));
    }
    // The caller names the status it expects. A job that has moved on since is refused before a
    // new run is opened.
    if (record->status != expected) {
      return std::unexpected(WorkspaceError::conflict("Only a transcription that failed can be tried again."));
    }
    TRY_VOID(self->parts_.models->state().require_ready(domain::speech::ModelCapability::Transcription));
    auto run = TRY(self->begin(record->kind.session_id));
    // The job may have been restarted by someone else after the status check above. The run is
    // already open by then, so it is reset before the conflict is returned.
    auto handle = self->parts_.jobs->restart(job_id);
    if (!handle) {
      self->reset_session(run);
      return std::unexpected(WorkspaceError::conflict("This transcription is already running."));
    }
    // A restart has no retained audio, so the final run decodes the stored recording.
    return self->launch(std::move(*handle), std::move(run), std::nullopt, std::nullopt);
  });
}

Result<JobRecord> TranscriptionService::resume_paused(std::string job_id) {
  return restart_job(std::move(job_id), workflow::jobs::JobStatus::Paused);
}

void TranscriptionService::resume_after_unlock(const std::vector<workflow::jobs::JobHandle>& handles) {
  for (const auto& handle : handles) {
    auto record = parts_.jobs->get(handle.id());
    // Handles whose job is gone or of another type are passed over. A job that cannot resume is
    // logged and does not hold back the rest.
    if (!record || record->kind.type != workflow::jobs::JobType::Transcription) continue;
    if (auto resumed = resume_paused(handle.id()); !resumed) {
      platform::log::warning("a paused transcription could not resume code={}", resumed.error().code());
    }
  }
}

// Only asks the run to stop and does not wait, so the returned record may still show the job as
// running. For a job that has already finished, this just returns its record.
Result<JobRecord> TranscriptionService::cancel(std::string_view job_id) {
  {
    // The lock covers the lookup alone and is released before the job list is asked.
    std::lock_guard lock(runs_mutex_);
    if (auto it = runs_.find(job_id); it != runs_.end()) it->second.request_stop();
  }
  auto record = parts_.jobs->get(job_id);
  if (!record) return std::unexpected(no_longer_listed());
  return *record;
}

std::size_t TranscriptionService::running() const {
  std::lock_guard lock(runs_mutex_);
  return runs_.size();
}

// Failure is logged and not returned, because the callers are already on their way out with a
// result of their own.
void TranscriptionService::reset_session(const TranscriptionRun& run) {
  auto reset = core::tasks::blocking([vault = parts_.vault, run]() -> Result<bool> {
    return vault::sessions::cancel_transcription(*vault, run.session_id, run.generation);
  });
  if (!reset) platform::log::warning("a cancelled session could not be reset code={}", reset.error().code());
}

// From here on the run is either started or fully undone: an error return means the session was
// reset and the job closed.
Result<JobRecord> TranscriptionService::launch(workflow::jobs::JobHandle handle, TranscriptionRun run,
                                               std::optional<recording::LiveFinalization> live,
                                               std::optional<RetainedPcm> retained) {
  // The state gets a copy of the handle, as the original is still used below. It is shared because
  // the run thread and the publisher outlive this call.
  auto state = std::make_shared<RunState>(RunState{handle,
                                                   std::move(run),
                                                   {},
                                                   std::nullopt,
                                                   std::move(live),
                                                   std::move(retained),
                                                   std::chrono::steady_clock::now()});
  // Wrapped in a lambda so that `TRY` returns from the lambda and not from `launch`; each failed
  // step then passes through the one cleanup below.
  auto launched = [&]() -> Result<JobRecord> {
    auto record = parts_.jobs->get(handle.id());
    if (!record) return std::unexpected(WorkspaceError::internal("The transcription job was not recorded."));
    state->registration.emplace(TRY(parts_.jobs->register_workspace_run(handle, state->token, state->run.session_id)));
    auto access = TRY(parts_.vault->try_access());
    TRY_VOID(
        core::tasks::workspace_blocking(std::move(access), [vault = parts_.vault, session = state->run.session_id] {
          return vault::consent::require_session_consent(*vault, session,
                                                         domain::consent::ConsentScope::TranscriptionAndAnalysis);
        }));
    return *record;
  }();
  if (!launched) {
    // The live finalisation is stopped before the session is reset, so it is no longer at work
    // when the job is closed. The registration goes last, as in `finish_run`.
    if (state->live) (void)state->live->cancel_and_wait();
    reset_session(state->run);
    handle.finish_with(workflow::jobs::JobStatus::Cancelled, "Transcription did not start.", std::nullopt);
    state->registration.reset();
    return launched;
  }
  {
    std::lock_guard lock(runs_mutex_);
    // Entered before the thread starts. Otherwise a quick run could reach `finish_run` first, find
    // nothing to erase, and leave an entry that counts as running for good. A restarted job keeps
    // its id, hence the assignment over an older entry.
    runs_.insert_or_assign(handle.id(), state->token);
  }
  (void)core::tasks::runtime().spawn_thread(
      [self = shared_from_this(), state](std::stop_token) { self->run_task(state); });
  return launched;
}

namespace {

// Follows the live finalisation to its end, showing its stages on the job; cancelled with
// the run. The duration is taken by the caller.
std::optional<recording::LiveFinalized> follow_live(recording::LiveFinalization& live,
                                                    workflow::jobs::JobHandle& handle, std::stop_token token) {
  // The stage last shown, so that the polling below reports a stage when it changes and not on
  // each round.
  std::optional<ondevice::worker_codec::EngineStage> shown;
  while (true) {
    // Looked at once per round, so a cancellation is noticed after roughly 50 ms at the latest
    // while the task is pending.
    if (token.stop_requested()) {
      (void)live.cancel_and_wait();
      return std::nullopt;
    }
    if (auto stage = live.stages ? live.stages->latest() : std::nullopt; stage && stage != shown) {
      shown = stage;
      handle.transcribing_progress(ondevice::engine::transcription_stage(*stage), false, 0);
    }
    // Waiting on a future without a shared state is undefined, so an invalid one counts as a live
    // pass with no result.
    if (!live.task.valid()) return std::nullopt;
    if (live.task.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready) break;
  }
  try {
    auto outcome = live.task.get();
    // Both a failed finalisation and one that ended without a result come back as nothing; the
    // final run then goes ahead without a draft.
    if (!outcome || !*outcome) return std::nullopt;
    return std::move(**outcome);
  } catch (...) {
    // An exception stored in the future is rethrown by `get`. Swallowing it here costs the live
    // draft but not the job.
    return std::nullopt;
  }
}

}  // namespace

// Runs on the spawned thread from start to end and blocks it throughout. It listens to the stop
// source in `state`, not to the token the thread was given.
void TranscriptionService::run_task(std::shared_ptr<RunState> state) {
  FinalPassInput input;
  input.launched = state->launched;
  const std::stop_token token = state->token.get_token();
  std::optional<vault::sessions::PersistTranscriptPayload> draft;
  std::optional<domain::transcript::attribution::WordAttribution> attribution;
  if (state->live) {
    // A run that follows a live finalisation asks for the engine with 3 instead of the default 4.
    input.priority = 3;
    auto finalized = follow_live(*state->live, state->handle, token);
    state->live.reset();
    // Counted from the launch, and taken whether or not the finalisation produced anything.
    input.live_finalize =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - state->launched);
    if (finalized) {
      // A preempted lease is worth nothing to the final run, which then queues for its own.
      if (finalized->lease && !finalized->lease->is_preempted()) input.lease = std::move(finalized->lease);
      input.reuse_speaker_evidence = finalized->complete_word_coverage;
      // Without words there is nothing to publish, though a good lease still goes on to the final
      // run.
      if (!finalized->words.empty()) {
        draft = transcript_payload(state->run, std::move(finalized->words), std::move(finalized->turns),
                                   std::string(kComputeUnits));
        attribution = std::move(finalized->attribution);
      }
    }
  }
  // Moved into a shared constant object, so the producer of each attempt can read the same samples
  // without copying them.
  if (state->retained) input.retained = std::make_shared<const RetainedPcm>(std::move(*state->retained));
  state->retained.reset();

  // Stays an empty thread when there is no draft, which is why it is tested before the join below.
  std::jthread publisher;
  if (draft) {
    std::promise<std::optional<std::chrono::milliseconds>> published;
    // The future has to be taken before the promise moves into the thread. `transcribe` also reads
    // its presence as a sign that the run is refining.
    input.publication = published.get_future().share();
    publisher = std::jthread([this, state, draft = std::move(*draft), attribution = std::move(attribution),
                              published = std::move(published)]() mutable {
      const auto start = std::chrono::steady_clock::now();
      auto stored = core::tasks::blocking([&] {
        return vault::sessions::persist_transcript(*parts_.vault, std::move(draft),
                                                   domain::session::TranscriptOrigin::Live, std::move(attribution));
      });
      // A draft that cannot be stored is only logged, since the full transcript is still to come.
      if (!stored) {
        platform::log::warning("live transcript publication failed kind={}", stored.error().code());
      } else if (stored->session) {
        state->handle.publish_result();
      }
      // Set after success and failure alike, because `transcribe` waits for it before its own
      // commit.
      published.set_value(
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start));
    });
  }
  // Runs beside the publisher, so the engine can already be working while the draft is being
  // stored.
  auto outcome = transcribe(*state, std::move(input));
  // `transcribe` may return early, on cancellation for instance, without having waited for the
  // publication. The join keeps the draft from being written after `finish_run` has reset the
  // session.
  if (publisher.joinable()) publisher.join();
  finish_run(*state, std::move(outcome));
}

void TranscriptionService::finish_run(RunState& state,
                                      Result<std::optional<vault::sessions::TranscriptCommit>> outcome) {
  {
    std::lock_guard lock(runs_mutex_);
    // The job id alone is not enough, since a restarted job uses it again. Stop sources compare
    // equal only when they share the same stop state, so a newer run's entry is left in place.
    if (auto it = runs_.find(state.handle.id()); it != runs_.end() && it->second == state.token) runs_.erase(it);
  }
  if (outcome && *outcome) {
    state.handle.complete("Transcript ready.");
    // Called after the job is marked complete, with the revisions of the session just stored.
    if (const auto& session = (*outcome)->session; session && parts_.transcript_committed) {
      parts_.transcript_committed(state.run.session_id, state.run.generation, session->transcript_revision,
                                  session->speaker_revision);
    }
  } else if (outcome) {
    // The commit brought back no session, so the job is closed as cancelled and the session is not
    // reset.
    state.handle.finish_with(workflow::jobs::JobStatus::Cancelled, std::string(kCancelled), std::nullopt);
  } else if (state.token.stop_requested() || outcome.error().code() == WorkspaceErrorCode::Cancelled) {
    // A requested stop outranks the kind of error: whatever broke while the run was being stopped
    // is shown as a cancellation, not as a failure.
    reset_session(state.run);
    state.handle.finish_with(workflow::jobs::JobStatus::Cancelled, std::string(kCancelled), std::nullopt);
  } else {
    const std::string message = outcome.error().message();
    auto failed = core::tasks::blocking([vault = parts_.vault, run = state.run, message] {
      return vault::sessions::fail_transcription(*vault, run.session_id, run.generation, message);
    });
    // If the vault cannot record the failure, the job still ends as failed with the original
    // message.
    if (!failed) platform::log::warning("a failed transcription could not be recorded code={}", failed.error().code());
    state.handle.finish_with(workflow::jobs::JobStatus::Failed, message, message);
  }
  // Released last, once the session has been dealt with and the job has its final status.
  state.registration.reset();
}

}  // namespace talvorin::services::transcription
