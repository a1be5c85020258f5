/*
 * Keeps one voice setup at a time, from its beginning until it is saved or skipped. A run collects
 * the passages; finish() moves it into a check, whose task judges them and saves the profile, and
 * the status is then read from the check. operation_lock_ puts the steps of a setup in sequence,
 * while retire_lock_ does so for the calls that end one and is taken before it. Those calls raise
 * retiring_ and stop a waiting permission request or check before they ask for operation_lock_.
 * run_, check_mutex_ and status_mutex guard the data for short steps only.
 */
#include "services/enrollment/enrollment_service.hpp"

#include "core/base/try.hpp"
#include "core/tasks/blocking.hpp"
#include "domain/voice/voice_inputs.hpp"
#include "vault/time_text.hpp"
#include "vault/voice/store.hpp"

namespace talvorin::services::enrollment {
namespace {

constexpr std::string_view kServiceCouldNotContinue = "Voice setup could not continue. Try again.";

// A malformed id and the nil id both give none, so neither can match a run; finish() and skip()
// answer them with the ended-setup error.
std::optional<domain::Uuid> run_id(std::string_view text) {
  auto id = domain::Uuid::parse(text);
  if (!id || id->is_nil()) return std::nullopt;
  return id;
}

}  // namespace

WorkspaceError stale_setup() {
  return WorkspaceError::conflict("This voice setup has ended. Begin again to continue.");
}

std::shared_ptr<EnrollmentService> EnrollmentService::create(Parts parts) {
  std::shared_ptr<EnrollmentService> service(new EnrollmentService(std::move(parts)));
  auto [events, messages] = core::tasks::bounded_channel<ondevice::capture::CaptureMessage>(32);
  service->capture_ =
      ondevice::capture::CaptureClient::new_inner(std::move(events), nullptr, false, service->parts_.worker);
  service->access_ = std::make_unique<microphone::MicrophoneAccess>(service->capture_);
  // Started last, when the members it works with are in place. It gets a weak pointer: a shared
  // one held by the thread would keep the service from being destroyed.
  service->pump_ = std::jthread(pump, std::weak_ptr<EnrollmentService>(service), std::move(messages));
  return service;
}

// The answer holds only for the moment of the call, as run_ is released on return. Callers that go
// on to change the run compare the id again under the lock.
Status EnrollmentService::require_run(const domain::Uuid& id) const {
  core::base::MutexLock lock(run_);
  if (!current_ || current_->id != id) return std::unexpected(stale_setup());
  return {};
}

Status EnrollmentService::require_not_retiring() const {
  if (retiring_.load(std::memory_order_acquire)) {
    return std::unexpected(WorkspaceError::conflict("Voice setup is closing. Try again when it has finished."));
  }
  return {};
}

Result<std::string> EnrollmentService::begin() {
  { TRY(parts_.vault->try_access()); }
  TRY_VOID(parts_.models->state().require_ready(domain::speech::ModelCapability::VoiceRecognition));
  TRY_VOID(parts_.processor->require_available());
  core::base::MutexLock operation(operation_lock_);
  TRY_VOID(require_not_retiring());
  if (current_check())
    return std::unexpected(WorkspaceError::conflict("Finish or skip the current voice check first."));
  // Read before the vault is queried and compared afterwards, so a change in between ends this
  // attempt. The run keeps it for the save, along with the revision: a run begun at revision 4
  // saves with 4 as the expected revision.
  const std::uint64_t generation = parts_.vault->close_generation();
  auto revision =
      core::tasks::blocking_or([vault = parts_.vault] { return vault::voice::therapist_profile_revision(*vault); },
                               [] { return WorkspaceError::internal(std::string(kServiceCouldNotContinue)); });
  if (!revision) return std::unexpected(revision.error());
  auto access = TRY(parts_.vault->try_access());
  TRY_VOID(require_not_retiring());
  if (parts_.vault->close_generation() != generation) return std::unexpected(stale_setup());
  core::base::MutexLock lock(run_);
  if (current_) return std::unexpected(WorkspaceError::conflict("Finish or skip the current voice setup first."));
  auto id = domain::Uuid::parse(vault::random_uuid_v4());
  if (!id) return std::unexpected(WorkspaceError::internal(std::string(kServiceCouldNotContinue)));
  // No status yet, so publish() sends nothing until record() fills it in.
  current_ = Run{*id, *revision, generation, std::nullopt};
  return id->to_string();
}

Status EnrollmentService::skip(std::string_view enrollment_id) {
  const auto id = run_id(enrollment_id);
  core::base::MutexLock retire(retire_lock_);
  // Raised before operation_lock_ is requested, so a record() coming back from its permission
  // request gives up instead of starting a capture, and begin() and finish() are refused.
  retiring_.store(true, std::memory_order_release);
  // Lowers the flag on each return below, and before retire_lock_ is released, as it was declared
  // later.
  struct EndRetirement {
    std::atomic<bool>& flag;
    ~EndRetirement() { flag.store(false, std::memory_order_release); }
  } end{retiring_};
  {
    core::base::MutexLock lock(authorization_mutex_);
    if (id && authorization_ && (*authorization_)->enrollment_id == *id) (*authorization_)->token.request_stop();
  }
  // finish() has moved the run into the check by then, so there is no capture to reset. Waiting
  // for the outcome means that no save is still going on when this returns; a save already made is
  // not undone.
  if (auto check = current_check(); check && id && check->enrollment_id == *id) {
    check->token.request_stop();
    check->outcome.wait();
    retire_check(check);
    return {};
  }
  core::base::MutexLock operation(operation_lock_);
  {
    core::base::MutexLock lock(run_);
    if (!id || !current_ || current_->id != *id) return std::unexpected(stale_setup());
  }
  TRY_VOID(reset_capture());
  // The page sees the run's last status before the run goes.
  publish();
  core::base::MutexLock lock(run_);
  current_.reset();
  return {};
}

Result<dv::VoiceSetupState> EnrollmentService::skip_setup() {
  core::base::MutexLock retire(retire_lock_);
  retiring_.store(true, std::memory_order_release);
  struct EndRetirement {
    std::atomic<bool>& flag;
    ~EndRetirement() { flag.store(false, std::memory_order_release); }
  } end{retiring_};
  cancel_authorization();
  if (auto check = current_check()) {
    check->token.request_stop();
    check->outcome.wait();
    retire_check(check);
  }
  {
    // A failed reset returns here with the run kept and the skip not written to the vault. The
    // scope frees operation_lock_ before that write, while retire_lock_ stays held.
    core::base::MutexLock operation(operation_lock_);
    TRY_VOID(reset_capture());
    core::base::MutexLock lock(run_);
    current_.reset();
  }
  return core::tasks::blocking_or(
      [vault = parts_.vault, fingerprint = parts_.fingerprint] {
        return vault::voice::skip_voice_setup(*vault, fingerprint);
      },
      [] { return WorkspaceError::internal(std::string(kServiceCouldNotContinue)); });
}

Result<dv::VoiceSetupState> EnrollmentService::setup_state() {
  return core::tasks::blocking_or(
      [vault = parts_.vault, fingerprint = parts_.fingerprint] {
        return vault::voice::voice_setup_state(*vault, fingerprint);
      },
      [] { return WorkspaceError::internal(std::string(kServiceCouldNotContinue)); });
}

std::optional<dv::EnrollmentStatus> EnrollmentService::snapshot() const {
  // The check comes first because finish() empties current_ when it creates one. Each lock is held
  // just for the copy.
  if (auto check = current_check()) {
    core::base::MutexLock status(check->status_mutex);
    return check->status;
  }
  core::base::MutexLock lock(run_);
  if (!current_) return std::nullopt;
  return current_->status;
}

// Must not be called with run_ held, since snapshot() takes it. Several callers hold
// operation_lock_, so a sink that waited for another operation would stall.
void EnrollmentService::publish() {
  if (auto status = snapshot(); status && parts_.status_sink) parts_.status_sink(*status);
}

Status EnrollmentService::release_workspace() {
  core::base::MutexLock retire(retire_lock_);
  retiring_.store(true, std::memory_order_release);
  cancel_authorization();
  if (auto check = current_check()) {
    check->token.request_stop();
    check->outcome.wait();
    retire_check(check);
  }
  Status released;
  {
    core::base::MutexLock operation(operation_lock_);
    released = reset_capture();
    // The run goes only if the worker was released; otherwise it stays, and the error is returned.
    if (released) {
      core::base::MutexLock lock(run_);
      current_.reset();
    }
  }
  retiring_.store(false, std::memory_order_release);
  return released;
}

std::shared_ptr<EnrollmentService::Check> EnrollmentService::current_check() const {
  core::base::MutexLock lock(check_mutex_);
  // The copy keeps the check alive for a caller that is waiting on it, even after the slot is
  // cleared.
  return check_;
}

void EnrollmentService::retire_check(const std::shared_ptr<Check>& check) {
  core::base::MutexLock lock(check_mutex_);
  // finish() and a retiring call can both clear the same check. The comparison keeps the later of
  // them from removing a newer check.
  if (check_ == check) check_.reset();
}

void EnrollmentService::checking_status(const std::shared_ptr<Check>& check, CheckingStage stage) {
  // Progress still arriving after a stop, or for a check that has left its slot, must not
  // overwrite what the page shows.
  if (check->token.stop_requested() || current_check() != check) return;
  std::optional<dv::EnrollmentStatus> due;
  {
    core::base::MutexLock status(check->status_mutex);
    switch (stage.kind) {
      case CheckingStage::Kind::Queued:
        check->status.phase = dv::EnrollmentPhase::Queued;
        check->status.message = "Queued while recording continues.";
        break;
      case CheckingStage::Kind::Passage:
        check->status.phase = dv::EnrollmentPhase::Checking;
        check->status.clip_index = static_cast<std::uint8_t>(stage.passage);
        check->status.message = "Checking passage " + std::to_string(stage.passage + 1) + " of 3…";
        break;
      case CheckingStage::Kind::Comparing:
        check->status.phase = dv::EnrollmentPhase::Checking;
        check->status.message = "Comparing your three passages…";
        break;
    }
    const auto now = std::chrono::steady_clock::now();
    // The status is stored each time but sent from here at most every 250 ms, so snapshot() can be
    // ahead of the page. The copy goes out after the lock is released.
    if (now - check->last_published >= std::chrono::milliseconds(250)) {
      check->last_published = now;
      due = check->status;
    }
  }
  if (due && parts_.status_sink) parts_.status_sink(*due);
}

Result<dv::EnrollmentSaved> EnrollmentService::finish(const dv::EnrollmentInput& input) {
  { TRY(parts_.vault->try_access()); }
  const auto id = run_id(input.enrollment_id);
  if (!id) return std::unexpected(stale_setup());
  core::base::MutexUniqueLock operation(operation_lock_);
  TRY_VOID(require_not_retiring());
  // A second finish() for the same run joins the first and gets the same outcome. The lock is
  // released before waiting, so other operations are not held up by the check.
  if (auto check = current_check()) {
    if (check->enrollment_id != *id) return std::unexpected(stale_setup());
    operation.unlock();
    return check->outcome.get();
  }
  TRY_VOID(require_run(*id));
  TRY_VOID(stop_playback());
  std::optional<Run> run;
  Passages passages;
  {
    core::base::MutexLock lock(run_);
    if (!current_ || current_->id != *id) return std::unexpected(stale_setup());
    const bool complete =
        current_->session.has_clip(0) && current_->session.has_clip(1) && current_->session.has_clip(2);
    if (current_->capture || current_->lease || current_->session.recording() || !complete) {
      return std::unexpected(WorkspaceError::conflict("Read and stop all three passages before checking your voice."));
    }
    run = std::move(current_);
    // Moving from an optional leaves it engaged, so it is reset explicitly; otherwise a run
    // emptied of its contents would still count as current.
    current_.reset();
    auto clips = run->session.into_clips();
    if (!clips) return std::unexpected(stale_setup());
    passages = std::move(*clips);
  }
  auto check = std::make_shared<Check>();
  check->enrollment_id = *id;
  {
    // Not shared yet, but held all the same so every write of the status is under its lock.
    core::base::MutexLock status(check->status_mutex);
    check->status = dv::EnrollmentStatus{
        id->to_string(), std::nullopt, 0, dv::EnrollmentPhase::Checking, 0, 0, "Checking the first passage…"};
    check->last_published = std::chrono::steady_clock::now();
  }
  const auto profile_revision = run->profile_revision;
  const auto close_generation = run->close_generation;
  // The task holds the check weakly: the check holds the task's outcome.
  check->outcome = std::async(std::launch::async,
                              [this, weak = std::weak_ptr<Check>(check), token = check->token.get_token(),
                               enrollment_id = id->to_string(), profile_revision, close_generation,
                               passages = std::move(passages)]() mutable -> Result<dv::EnrollmentSaved> {
                                auto samples =
                                    parts_.processor->process(passages, token, [this, weak](CheckingStage stage) {
                                      if (auto held = weak.lock()) checking_status(held, stage);
                                    });
                                if (!samples) return std::unexpected(samples.error());
                                // The last test here before the save begins. The token and the
                                // close generation are handed to the save as well.
                                if (token.stop_requested()) return std::unexpected(checking_cancelled());
                                dv::ProfileWrite write;
                                write.expected_revision = profile_revision;
                                write.fingerprint = parts_.fingerprint;
                                write.samples = std::move(*samples);
                                auto saved = core::tasks::blocking_or(
                                    [vault = parts_.vault, write = std::move(write), fingerprint = parts_.fingerprint,
                                     close_generation, token]() mutable {
                                      return vault::voice::save_therapist_enrollment(
                                          *vault, std::move(write), fingerprint, close_generation, token);
                                    },
                                    [] { return WorkspaceError::internal(std::string(kServiceCouldNotContinue)); });
                                if (!saved) return std::unexpected(saved.error());
                                return dv::EnrollmentSaved{enrollment_id, static_cast<std::uint64_t>(*saved)};
                              })
                       .share();
  {
    core::base::MutexLock lock(check_mutex_);
    check_ = check;
  }
  publish();
  // From here the check stands on its own: skip() and release_workspace() can stop it while this
  // call waits for the outcome.
  operation.unlock();
  auto outcome = check->outcome.get();
  retire_check(check);
  return outcome;
}

}  // namespace talvorin::services::enrollment
