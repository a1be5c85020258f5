/*
 * Names the speakers of a session by their stored voices and learns a client's voice once it is
 * confirmed. Each check or learning is a `Run`, kept in `runs_` with a stop source to cancel it
 * and a second one, `finished`, that marks its end. Runs go on threads of their own and take one
 * permit in turn before reading audio or using the engine. Changes to stored voices go through
 * `mutate`, which bars new runs, drains those concerned and then writes. Where locks nest,
 * `mutation_` is taken before `state_`, and `state_` before a run's `job_mutex`.
 */
#include "services/voice_identity/voice_identity_service.hpp"

#include <algorithm>
#include <stop_token>
#include <thread>
#include <utility>

#include "core/base/try.hpp"
#include "core/tasks/blocking.hpp"
#include "core/tasks/own_thread.hpp"
#include "domain/voice/enrollment_rules.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "vault/time_text.hpp"
#include "vault/voice/review_store.hpp"
#include "vault/voice/store.hpp"

namespace talvorin::services::voice_identity {
namespace {

WorkspaceError admits_no_check() { return WorkspaceError::conflict("Unlock Talvorin before checking voices."); }
WorkspaceError operation_busy() { return WorkspaceError::conflict("Wait for the current voice operation to finish."); }
WorkspaceError cannot_resume() { return WorkspaceError::conflict("This voice check cannot resume."); }
WorkspaceError learning_stopped() { return WorkspaceError::cancelled("Voice learning stopped."); }

template <class T>
using Changed = std::pair<T, std::vector<std::string>>;

}  // namespace

// The error every voice-rule failure of a run becomes.
WorkspaceError voice_error() {
  return WorkspaceError::model_unavailable("The voice check could not finish. Review the speakers before continuing.");
}

// Copies the handle out under the lock, because the run's own thread may set it while `enqueue`
// looks at it from another.
std::optional<workflow::jobs::JobHandle> VoiceIdentityService::Run::current_job() {
  core::base::MutexLock lock(job_mutex);
  return job;
}

std::expected<std::shared_ptr<VoiceIdentityService>, dv::VoiceError> VoiceIdentityService::calibrated(Parts parts) {
  // The policy is looked up before `parts` is moved away. A fingerprint without one gives no
  // service here; `uncalibrated` makes one that can still learn and change stored voices but ends
  // its checks without naming anyone.
  auto policy = dv::suggestions_policy(parts.fingerprint);
  if (!policy) return std::unexpected(policy.error());
  return std::shared_ptr<VoiceIdentityService>(new VoiceIdentityService(std::move(parts), std::move(*policy)));
}

std::shared_ptr<VoiceIdentityService> VoiceIdentityService::uncalibrated(Parts parts) {
  return std::shared_ptr<VoiceIdentityService>(new VoiceIdentityService(std::move(parts), std::nullopt));
}

VoiceIdentityService::VoiceIdentityService(Parts parts, std::optional<dv::CalibratedPolicy> policy)
    : parts_(std::move(parts)), policy_(std::move(policy)) {}

// ----- Reads and changes of stored voices -----

Result<dv::VoiceSettings> VoiceIdentityService::settings() {
  return core::tasks::blocking([self = shared_from_this()] {
    return vault::voice::voice_settings(*self->parts_.vault, self->parts_.fingerprint);
  });
}

Result<dv::ClientVoiceStatus> VoiceIdentityService::client_status(const domain::Uuid& client_id) {
  return core::tasks::blocking([self = shared_from_this(), client_id] {
    return vault::voice::client_voice_status(*self->parts_.vault, client_id, self->parts_.fingerprint);
  });
}

Result<dv::SessionVoiceView> VoiceIdentityService::session_view(const domain::Uuid& session_id) {
  return core::tasks::blocking([self = shared_from_this(), session_id] {
    return vault::voice::session_voice_view(*self->parts_.vault, session_id, self->parts_.fingerprint);
  });
}

// Runs `change` alone: one mutation at a time, no new runs admitted, and the runs of `session`, or
// all runs when it is none, stopped and finished first. `change` returns the reply together with
// the ids of the sessions it altered, which are announced before the reply is given.
template <class T, class Change>
Result<T> VoiceIdentityService::mutate(std::string_view lost_message, std::optional<domain::Uuid> session,
                                       Change change) {
  std::uint64_t generation = 0;
  {
    auto access = TRY(parts_.vault->try_access());
    // Read before the wait for the lock and for running checks, so the store is given the
    // generation the request was made under, not one from after the wait.
    generation = parts_.vault->close_generation();
  }
  // A task of its own, so that the change ends, and the flag and lock are given back, even
  // when the caller stops waiting.
  return core::tasks::run_on_own_thread(
      [self = shared_from_this(), generation, session, change = std::move(change)]() -> Result<T> {
        core::base::MutexLock mutation(self->mutation_);
        {
          core::base::MutexLock state(self->state_);
          // Set before the drain: `enqueue` and `confirm_client` refuse while it is true, so no
          // run can slip in after the drain has picked its runs.
          self->mutating_ = true;
        }
        // Destroyed before `mutation` is unlocked, so clearing the flag cannot undo the true that
        // the next mutation sets. It also runs when a step below returns an error.
        struct Clear {
          VoiceIdentityService* service;
          ~Clear() {
            core::base::MutexLock state(service->state_);
            service->mutating_ = false;
          }
        } clear{self.get()};
        self->drain(session, false);
        // Access is asked for again, since the vault may have been closed during the drain.
        auto access = TRY(self->parts_.vault->try_access());
        auto changed = TRY(change(generation));
        if (self->parts_.source_changed) {
          for (const auto& id : changed.second) TRY_VOID(self->parts_.source_changed(id));
        }
        return std::move(changed.first);
      },
      WorkspaceError::internal(std::string(lost_message)));
}

Result<dv::VoiceSettings> VoiceIdentityService::save_settings(const dv::SaveVoiceSettingsInput& input) {
  return mutate<dv::VoiceSettings>(
      "Voice settings could not be saved.", std::nullopt,
      [this, input](std::uint64_t generation) -> Result<Changed<dv::VoiceSettings>> {
        auto saved = TRY(vault::voice::save_voice_settings(
            *parts_.vault, input.expected_revision, input.client_voice_recognition, parts_.fingerprint, generation));
        return Changed<dv::VoiceSettings>{std::move(saved.settings), std::move(saved.sessions)};
      });
}

Result<dv::VoiceSettings> VoiceIdentityService::forget(const dv::ForgetVoiceInput& input) {
  return mutate<dv::VoiceSettings>(
      "The voice could not be forgotten.", std::nullopt,
      [this, input](std::uint64_t generation) -> Result<Changed<dv::VoiceSettings>> {
        auto forgotten = TRY(vault::voice::forget_voice_profile(*parts_.vault, input, parts_.fingerprint, generation));
        return Changed<dv::VoiceSettings>{std::move(forgotten.settings), std::move(forgotten.sessions)};
      });
}

Result<dv::SessionVoiceView> VoiceIdentityService::review_speakers(const dv::ReviewVoiceSpeakersInput& input) {
  const auto session = input.version.session_id;
  return mutate<dv::SessionVoiceView>(
      "The speakers could not be reviewed.", session,
      [this, input, session](std::uint64_t generation) -> Result<Changed<dv::SessionVoiceView>> {
        // The view is read whether or not anything changed, but the session is announced only when
        // something did.
        const bool changed = TRY(vault::voice::review_voice_speakers(*parts_.vault, input, generation));
        auto view = TRY(vault::voice::session_voice_view(*parts_.vault, session, parts_.fingerprint));
        std::vector<std::string> sessions;
        if (changed) sessions.push_back(session.to_string());
        return Changed<dv::SessionVoiceView>{std::move(view), std::move(sessions)};
      });
}

Status VoiceIdentityService::dismiss_client(const dv::DismissClientVoiceInput& input) {
  TRY(mutate<bool>("This voice choice could not be saved.", std::nullopt,
                   [this, input](std::uint64_t generation) -> Result<Changed<bool>> {
                     const bool changed =
                         TRY(vault::voice::dismiss_client_voice(*parts_.vault, input, parts_.fingerprint, generation));
                     std::vector<std::string> sessions;
                     if (changed) sessions.push_back(input.version.session_id.to_string());
                     return Changed<bool>{changed, std::move(sessions)};
                   }));
  return {};
}

Result<dv::SessionVoiceView> VoiceIdentityService::confirm_client(const dv::ConfirmClientVoiceInput& input) {
  if (!input.consent_granted) {
    return std::unexpected(
        WorkspaceError::validation("Confirm the client's voice recognition consent before continuing."));
  }
  std::uint64_t generation = 0;
  // Learning is tracked as a run, not as a mutation, so a change of stored voices, a consent
  // change or a closing workspace can stop it and wait for it.
  auto run = std::make_shared<Run>();
  run->version = input.version;
  {
    auto access = TRY(parts_.vault->try_access());
    generation = parts_.vault->close_generation();
    core::base::MutexLock state(state_);
    prune_locked();
    // The limit is tested before anything is cancelled, so a refused request disturbs no running
    // check. Cancelled runs count until they finish.
    if (paused_ || mutating_ || runs_.size() >= kMaxLiveRuns) return std::unexpected(operation_busy());
    for (const auto& other : runs_) {
      // The older run is only asked to stop. Nothing waits for it here; the permit holds the
      // learning back if that run still has it.
      if (other->version.session_id == input.version.session_id) other->cancel.request_stop();
    }
    runs_.push_back(run);
  }
  return core::tasks::run_on_own_thread(
      [self = shared_from_this(), run, input, generation]() -> Result<dv::SessionVoiceView> {
        // `drain` waits for this mark, so it must be set on every way out; a run that left without
        // it would block the next change for good.
        struct Finished {
          Run& run;
          ~Finished() { run.finished.request_stop(); }
        } finished{*run};
        return self->learn_client(run, input, generation);
      },
      WorkspaceError::internal("The client's voice could not be saved."));
}

// ----- Voice checks -----

void VoiceIdentityService::final_transcript_committed(std::string_view session_id, std::int64_t generation,
                                                      std::int64_t transcript_revision, std::int64_t speaker_revision) {
  const auto id = domain::Uuid::parse(session_id);
  if (!id) return;
  // Nobody waits for an automatic check: when it is refused, because the workspace is paused,
  // being changed or has too many runs, it is simply not made.
  [[maybe_unused]] auto queued = enqueue({*id, generation, transcript_revision, speaker_revision});
}

// Needs `state_` held. Only finished runs go; a cancelled one stays, since a drain may still have
// to wait for it.
void VoiceIdentityService::prune_locked() {
  std::erase_if(runs_, [](const std::shared_ptr<Run>& run) { return run->finished.stop_requested(); });
}

std::size_t VoiceIdentityService::live_runs() const {
  core::base::MutexLock state(state_);
  return static_cast<std::size_t>(
      std::ranges::count_if(runs_, [](const std::shared_ptr<Run>& run) { return !run->finished.stop_requested(); }));
}

// The reply is empty for a run that has no job yet, which is the normal case for a new check:
// `recognise` makes the job once it knows there is something to check. A resumed check replies
// with its job at once.
Result<std::optional<workflow::jobs::JobRecord>> VoiceIdentityService::enqueue(const dv::VoiceSessionVersion& version,
                                                                               std::optional<std::string> resume_job) {
  if (!version.well_formed()) return std::unexpected(WorkspaceError::validation("Choose an available transcript."));
  auto run = std::make_shared<Run>();
  run->version = version;
  std::optional<workflow::jobs::JobRecord> reply;
  {
    core::base::MutexLock state(state_);
    prune_locked();
    if (paused_ || mutating_) return std::unexpected(admits_no_check());
    for (const auto& other : runs_) {
      // A live run of the same version already does this work, so its job is returned in place of
      // a second run. A cancelled one does not count, as it may end without a result.
      if (other->version != version || other->cancel.stop_requested()) continue;
      const auto job = other->current_job();
      if (!job) return std::optional<workflow::jobs::JobRecord>{};
      return parts_.jobs->get(job->id());
    }
    if (runs_.size() >= kMaxLiveRuns) {
      return std::unexpected(WorkspaceError::conflict("Wait for the current voice checks to finish."));
    }
    // What is left for this session is of another version or already cancelled, so it is asked to
    // stop without waiting.
    for (const auto& other : runs_) {
      if (other->version.session_id == version.session_id) other->cancel.request_stop();
    }
    if (resume_job) {
      auto handle = parts_.jobs->restart(*resume_job);
      if (!handle) return std::unexpected(cannot_resume());
      reply = parts_.jobs->get(handle->id());
      // The handle is stored before the thread starts, so `execute` finds the job and registers
      // it, and `recognise` makes no second one.
      core::base::MutexLock job(run->job_mutex);
      run->job = std::move(*handle);
    }
    // Listed under the same lock as the tests above; releasing it in between would let two equal
    // requests both pass.
    runs_.push_back(run);
  }
  (void)core::tasks::runtime().spawn_thread([self = shared_from_this(), run](std::stop_token) { self->execute(run); });
  return reply;
}

Status VoiceIdentityService::resume_paused(std::string_view job_id) {
  auto access = TRY(parts_.vault->try_access());
  const auto record = parts_.jobs->get(job_id);
  if (!record) return std::unexpected(WorkspaceError::conflict("This voice check is unavailable."));
  const auto session = domain::Uuid::parse(record->kind.session_id);
  if (!session) return std::unexpected(WorkspaceError::conflict("This voice check is unavailable."));
  // The version is read afresh, so the check resumes on the transcript as it stands now, not as it
  // was when the job was paused.
  const auto version = TRY(core::tasks::blocking(
      [store = parts_.vault, id = *session] { return vault::voice::voice_session_version(*store, id); }));
  {
    core::base::MutexLock state(state_);
    // `enqueue` refuses while paused. The flag is cleared only after the vault and the session
    // have answered, so a resume that fails before this point leaves the pause in place.
    paused_ = false;
  }
  const auto reply = TRY(enqueue(version, std::string(job_id)));
  if (!reply) return std::unexpected(cannot_resume());
  return {};
}

// Blocks until the chosen runs have finished, so it must not be called from a run or with `state_`
// held. Without a session it takes them all.
void VoiceIdentityService::drain(std::optional<domain::Uuid> session, bool pause) {
  std::vector<std::shared_ptr<Run>> selected;
  {
    core::base::MutexLock state(state_);
    // Set under the lock that also guards the selection: a run is either listed and picked below,
    // or refused by `enqueue`.
    if (pause) paused_ = true;
    prune_locked();
    for (const auto& run : runs_) {
      if (!session || run->version.session_id == *session) selected.push_back(run);
    }
  }
  // All are told to stop before the first is waited for, so they wind down side by side. `state_`
  // is free meanwhile, and `admits_work` and `live_runs` still answer.
  for (const auto& run : selected) run->cancel.request_stop();
  for (const auto& run : selected) workflow::jobs::wait_until_stopped(run->finished.get_token());
  core::base::MutexLock state(state_);
  prune_locked();
}

void VoiceIdentityService::consent_changed(std::optional<domain::Uuid> session) {
  core::base::MutexLock mutation(mutation_);
  drain(session, false);
}

// When this returns no listed run is left, and the pause keeps new ones out until
// `workspace_unlocked` or `resume_paused` lifts it.
void VoiceIdentityService::release_workspace() {
  core::base::MutexLock mutation(mutation_);
  drain(std::nullopt, true);
}

void VoiceIdentityService::workspace_unlocked() {
  core::base::MutexLock state(state_);
  paused_ = false;
}

bool VoiceIdentityService::admits_work() const {
  core::base::MutexLock state(state_);
  return !paused_ && !mutating_;
}

bool VoiceIdentityService::acquire_permit(std::stop_token cancel) {
  std::unique_lock lock(permit_mutex_);
  if (!permit_free_.wait(lock, cancel, [&] { return !permit_taken_; })) return false;
  // The wait returns the predicate, so with a free permit it is true even after a stop; this
  // second look keeps a cancelled run from taking it.
  if (cancel.stop_requested()) return false;
  permit_taken_ = true;
  return true;
}

void VoiceIdentityService::release_permit() {
  {
    std::lock_guard lock(permit_mutex_);
    permit_taken_ = false;
  }
  permit_free_.notify_all();
}

Result<workflow::jobs::WorkspaceRun> VoiceIdentityService::register_job(const std::shared_ptr<Run>& run,
                                                                        workflow::jobs::JobHandle job) {
  {
    core::base::MutexLock lock(run->job_mutex);
    // Stored first, so `enqueue` can return the job and `execute` can end it even when registering
    // fails.
    run->job = job;
  }
  return parts_.jobs->register_workspace_run(job, run->cancel, run->version.session_id.to_string());
}

void VoiceIdentityService::execute(const std::shared_ptr<Run>& run) {
  // Declared first and so destroyed last: a drain goes on only after the permit and registration
  // are given back and the job has its final status.
  struct Finished {
    Run& run;
    ~Finished() { run.finished.request_stop(); }
  } finished{*run};
  // A run stopped before it gets the permit keeps this value, so a resumed job ends as cancelled,
  // not as failed.
  Result<Outcome> outcome = Outcome::NotSaved;
  {
    std::optional<workflow::jobs::WorkspaceRun> registration;
    // Only a resumed run has a job here. It is registered with its stop source before the wait for
    // the permit, so the registration covers that wait too.
    if (auto job = run->current_job()) {
      auto registered = parts_.jobs->register_workspace_run(*job, run->cancel, run->version.session_id.to_string());
      if (!registered) {
        job->finish_with(workflow::jobs::JobStatus::Failed, registered.error().message(), registered.error().message());
        return;
      }
      registration.emplace(std::move(*registered));
    }
    if (acquire_permit(run->cancel.get_token())) {
      struct Permit {
        VoiceIdentityService* service;
        ~Permit() { service->release_permit(); }
      } permit{this};
      outcome = recognise(run);
    }
  }
  auto job = run->current_job();
  // No job was shown for this run, so there is nothing to end, even after an error.
  if (!job) return;
  if (outcome && *outcome == Outcome::Saved) {
    job->publish_result();
    job->complete("Speakers checked.");
  } else if (outcome) {
    job->finish_with(workflow::jobs::JobStatus::Cancelled, "Voice check is no longer current.", std::nullopt);
  } else if (run->cancel.stop_requested()) {
    job->finish_with(workflow::jobs::JobStatus::Cancelled, "Voice check stopped.", std::nullopt);
  } else {
    job->finish_with(workflow::jobs::JobStatus::Failed, outcome.error().message(), outcome.error().message());
  }
}

// Works from one snapshot: loads it, embeds the speech of each track that has no person, compares
// the result with the stored voices and saves the decisions. Vault access is taken in short pieces
// and not kept while the engine runs, so the vault can close in between; that is why the save is
// given the generation read at the start.
Result<VoiceIdentityService::Outcome> VoiceIdentityService::recognise(const std::shared_ptr<Run>& run) {
  const auto cancel = run->cancel.get_token();
  auto& workspace = parts_.vault;
  const std::uint64_t generation = workspace->close_generation();
  auto loaded = [&]() -> Result<dv::VoiceIdentityInput> {
    auto access = TRY(workspace->try_access());
    return vault::voice::voice_identity_input(*workspace, run->version, parts_.fingerprint);
  }();
  if (!loaded) {
    // With these codes the session is gone, has moved on or lacks consent: the check has lost its
    // purpose and ends quietly, while other errors are reported.
    const auto code = loaded.error().code();
    if (code == WorkspaceErrorCode::NotFound || code == WorkspaceErrorCode::Conflict ||
        code == WorkspaceErrorCode::ConsentRequired) {
      return Outcome::NotSaved;
    }
    return std::unexpected(loaded.error());
  }
  const dv::VoiceIdentityInput& snapshot = *loaded;
  // Without a stored voice, or without a calibration to judge one by, nobody can be named:
  // no job and no engine work.
  if (cancel.stop_requested() || snapshot.profiles.empty() || !policy_) return Outcome::NotSaved;
  std::optional<workflow::jobs::WorkspaceRun> registration;
  if (!run->current_job()) {
    auto job = parts_.jobs->create_with_speaker(
        workflow::jobs::JobKind::voice_recognition(run->version.session_id.to_string()), "Checking speakers",
        std::nullopt);
    auto registered = register_job(run, job);
    if (!registered) {
      job.finish_with(workflow::jobs::JobStatus::Cancelled, "Voice check stopped.", std::nullopt);
      return std::unexpected(registered.error());
    }
    registration.emplace(std::move(*registered));
  }
  if (cancel.stop_requested()) return Outcome::NotSaved;

  std::vector<dv::Candidate> candidates;
  for (const auto& profile : snapshot.profiles) {
    std::vector<const dv::VoiceVector*> vectors;
    for (const auto& sample : profile.samples) vectors.push_back(&sample.vector);
    // One profile without a usable centroid fails the whole check rather than being left out of
    // the comparison.
    auto centroid = dv::VoiceVector::centroid(vectors);
    if (!centroid) return std::unexpected(voice_error());
    const auto identity = profile.subject.is_therapist() ? dv::SpeakerIdentity::therapist()
                                                         : dv::SpeakerIdentity::client(*profile.subject.client_id);
    candidates.push_back({profile.fingerprint, std::move(*centroid), profile.revision, identity});
  }
  std::vector<dv::TrackProbe> probes;
  for (const auto& track : snapshot.tracks) {
    if (cancel.stop_requested()) return std::unexpected(check_stopped());
    dv::TrackProbe probe{track.speaker_id, parts_.fingerprint, {}, track.person};
    // Tracks with a person are not embedded, and one without usable windows has nothing to embed;
    // both still go to `recognize` as probes with no windows.
    if (!track.person) {
      const auto windows = dv::select_windows(track.channel, snapshot.spans, snapshot.total_samples);
      if (!windows) return std::unexpected(voice_error());
      if (!windows->empty()) {
        const auto audio = TRY(read_windows(snapshot, *windows, cancel));
        auto vectors = TRY(embed(run, audio, EmbedUse::Recognition));
        // `embed` has checked the count, so vector i belongs to window i. The audio is wiped at
        // the end of each track's turn.
        for (std::size_t i = 0; i < audio.size(); ++i) {
          probe.windows.push_back({std::move(vectors[i]), audio[i].span.start, audio[i].span.end});
        }
      }
    }
    probes.push_back(std::move(probe));
  }
  auto decisions = dv::recognize(snapshot.client_id, parts_.fingerprint, probes, candidates, &*policy_);
  if (!decisions) return std::unexpected(voice_error());
  const bool saved = TRY([&]() -> Result<bool> {
    auto access = TRY(workspace->try_access());
    return vault::voice::save_voice_decisions(*workspace, snapshot, *decisions, parts_.fingerprint, generation, cancel);
  }());
  if (!saved) return Outcome::NotSaved;
  // Saving can alter the speaker revision. With 4 in the snapshot and 5 now, the session is
  // announced as changed; with 4 still, nobody is told.
  const auto now = TRY([&]() -> Result<dv::VoiceSessionVersion> {
    auto access = TRY(workspace->try_access());
    return vault::voice::voice_session_version(*workspace, snapshot.version.session_id);
  }());
  if (now.speaker_revision != snapshot.version.speaker_revision && parts_.source_changed) {
    TRY_VOID(parts_.source_changed(snapshot.version.session_id.to_string()));
  }
  return Outcome::Saved;
}

Result<std::vector<WindowAudio>> VoiceIdentityService::read_windows(const dv::VoiceIdentityInput& snapshot,
                                                                    const std::vector<dv::VoiceSpan>& windows,
                                                                    std::stop_token cancel) {
  std::vector<WindowAudio> audio;
  for (const auto& window : windows) {
    if (cancel.stop_requested()) return std::unexpected(check_stopped());
    auto access = TRY(parts_.vault->try_access());
    audio.push_back(
        TRY(read_window(parts_.vault, snapshot.media_id.to_string(), snapshot.total_samples, window, cancel)));
  }
  return audio;
}

Result<std::vector<dv::VoiceVector>> VoiceIdentityService::embed(const std::shared_ptr<Run>& run,
                                                                 const std::vector<WindowAudio>& windows,
                                                                 EmbedUse use) {
  auto job = run->current_job();
  EmbedProgress progress;
  if (job) {
    progress.queued = [job](std::size_t place) mutable { job->queued_behind(place, std::nullopt); };
    progress.running = [job]() mutable { job->running("Checking speakers", std::nullopt, std::nullopt); };
    progress.waiting = [job]() mutable { job->waiting("Queued"); };
  }
  auto vectors = TRY(parts_.embedder->embed(windows, use, run->cancel.get_token(), progress));
  // Callers index the vectors by window, so a short reply from any embedder is stopped here.
  if (vectors.size() != windows.size()) {
    return std::unexpected(WorkspaceError::model_unavailable("The voice check returned an incomplete result."));
  }
  return vectors;
}

Result<dv::SessionVoiceView> VoiceIdentityService::learn_client(const std::shared_ptr<Run>& run,
                                                                const dv::ConfirmClientVoiceInput& input,
                                                                std::uint64_t close_generation) {
  const auto cancel = run->cancel.get_token();
  if (!acquire_permit(cancel)) return std::unexpected(learning_stopped());
  std::optional<workflow::jobs::WorkspaceRun> registration;
  // Resets the registration by hand: locals are destroyed in reverse order, so it would otherwise
  // outlive the permit, and the next run could start while this one is still registered.
  struct Permit {
    VoiceIdentityService* service;
    std::optional<workflow::jobs::WorkspaceRun>& registration;
    ~Permit() {
      registration.reset();
      service->release_permit();
    }
  } permit{this, registration};
  auto& workspace = parts_.vault;
  auto snapshot = TRY([&]() -> Result<dv::VoiceIdentityInput> {
    auto access = TRY(workspace->try_access());
    return vault::voice::client_voice_enrollment_source(*workspace, input, parts_.fingerprint);
  }());
  if (cancel.stop_requested()) return std::unexpected(learning_stopped());
  const auto track = std::ranges::find(snapshot.tracks, input.speaker_id, &dv::VoiceSourceTrack::speaker_id);
  if (track == snapshot.tracks.end()) {
    return std::unexpected(WorkspaceError::conflict("Review this speaker before continuing."));
  }
  const auto windows = dv::select_windows(track->channel, snapshot.spans, snapshot.total_samples);
  if (!windows) return std::unexpected(voice_error());
  if (windows->empty()) {
    return std::unexpected(WorkspaceError::validation("There is not enough clean speech to learn this voice."));
  }
  // Made only once the source and windows are known to be usable, so a request refused above
  // leaves no job behind.
  auto job =
      parts_.jobs->create_with_speaker(workflow::jobs::JobKind::voice_learning(input.version.session_id.to_string()),
                                       "Learning client voice", std::nullopt);
  auto registered = register_job(run, job);
  if (!registered) {
    job.finish_with(workflow::jobs::JobStatus::Failed, registered.error().message(), registered.error().message());
    return std::unexpected(registered.error());
  }
  registration.emplace(std::move(*registered));
  // Wrapped in a lambda so that an early return from any step lands in `learned` and the job below
  // still gets its final status.
  auto learned = [&]() -> Result<dv::SessionVoiceView> {
    const auto audio = TRY(read_windows(snapshot, *windows, cancel));
    auto vectors = TRY(embed(run, audio, EmbedUse::Learning));
    std::vector<dv::ProfileSample> samples;
    for (std::size_t i = 0; i < audio.size(); ++i) {
      const auto& span = audio[i].span;
      auto quality = dv::measure_window(audio[i].samples.values(), snapshot.spans, span.start, span.end);
      if (!quality) return std::unexpected(voice_error());
      const auto id = domain::Uuid::parse(vault::random_uuid_v4());
      if (!id) return std::unexpected(voice_error());
      samples.push_back(dv::ProfileSample{*id, std::move(vectors[i]),
                                          dv::SessionOrigin{snapshot.version.session_id, snapshot.version.generation,
                                                            snapshot.version.speaker_revision, input.speaker_id},
                                          span.start, span.end, *quality});
    }
    // Asked for only after the engine is done. The commit gets the generation from when the client
    // was confirmed, and the snapshot the vectors were made from.
    auto access = TRY(workspace->try_access());
    const bool changed = TRY(vault::voice::commit_client_voice(*workspace, input, snapshot, std::move(samples),
                                                               parts_.fingerprint, close_generation, cancel));
    if (changed && parts_.source_changed) {
      TRY_VOID(parts_.source_changed(input.version.session_id.to_string()));
    }
    return vault::voice::session_voice_view(*workspace, input.version.session_id, parts_.fingerprint);
  }();
  // Success is looked at before the stop: a cancel that arrives after the commit must not report a
  // saved voice as stopped.
  if (learned) {
    job.publish_result();
    job.complete("Client voice saved.");
    return learned;
  }
  // Once a stop was requested, whatever error broke the work off is reported as the stop itself.
  if (cancel.stop_requested()) {
    job.finish_with(workflow::jobs::JobStatus::Cancelled, "Voice learning stopped.", std::nullopt);
    return std::unexpected(learning_stopped());
  }
  job.finish_with(workflow::jobs::JobStatus::Failed, learned.error().message(), learned.error().message());
  return learned;
}

}  // namespace talvorin::services::voice_identity
