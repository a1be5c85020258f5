/*
 * Keeps one voice setup run in `current_`: begin() creates it once the vault, the voice model and
 * the processor have all answered, and skipping or releasing drops it. Dropping follows a fixed
 * order: take `retire_lock_`, raise `retiring_`, stop a pending authorization, wait for
 * `operation_lock_`, reset the capture, clear the run. Because the flag goes up before the wait, a
 * begin() that already holds `operation_lock_` meets it at its next check and gives up.
 */
#include "enrollment/enrollment_service.hpp"

#include "base/try.hpp"
#include "tasks/blocking.hpp"
#include "vault/time_text.hpp"
#include "vault/voice/store.hpp"

namespace talvorin::enrollment {
namespace {

constexpr std::string_view kCouldNotContinue = "Voice setup could not continue. Try again.";

// A nil UUID counts as unparsable, so it can never match a run.
std::optional<domain::Uuid> run_id(std::string_view text) {
  auto id = domain::Uuid::parse(text);
  if (!id || id->is_nil()) return std::nullopt;
  return id;
}

}  // namespace

WorkspaceError stale_setup() {
  return WorkspaceError::conflict("This voice setup has ended. Begin again to continue.");
}

// The shared pointer must own the service before a weak one can be taken from it. The pump thread
// gets the weak one, so it does not keep the service alive by itself, and it starts last, when
// `capture_` and `access_` are set.
std::shared_ptr<EnrollmentService> EnrollmentService::create(Parts parts) {
  std::shared_ptr<EnrollmentService> service(new EnrollmentService(std::move(parts)));
  auto [events, messages] = speech::bounded_channel<speech::CaptureMessage>(32);
  service->capture_ = speech::CaptureClient::new_inner(std::move(events), nullptr, false, service->parts_.worker);
  service->access_ = std::make_unique<microphone::MicrophoneAccess>(service->capture_);
  service->pump_ = std::jthread(pump, std::weak_ptr<EnrollmentService>(service), std::move(messages));
  return service;
}

// No run at all and a run with another id give the same conflict.
Status EnrollmentService::require_run(const domain::Uuid& id) const {
  std::lock_guard lock(run_);
  if (!current_ || current_->id != id) return std::unexpected(stale_setup());
  return {};
}

Status EnrollmentService::require_not_retiring() const {
  if (retiring_.load(std::memory_order_acquire)) {
    return std::unexpected(WorkspaceError::conflict("Voice setup is closing. Try again when it has finished."));
  }
  return {};
}

// The first vault access ends at its closing brace and only lets the call fail early; the second
// is held until the return.
Result<std::string> EnrollmentService::begin() {
  { TRY(parts_.vault->try_access()); }
  TRY_VOID(parts_.models->state().require_ready(domain::speech::ModelCapability::VoiceRecognition));
  TRY_VOID(parts_.processor->require_available());
  std::lock_guard operation(operation_lock_);
  TRY_VOID(require_not_retiring());
  // Taken before the profile is read and compared afterwards: if the vault goes from generation 4
  // to 5 meanwhile, the revision belongs to the earlier opening and the run is refused.
  const std::uint64_t generation = parts_.vault->close_generation();
  auto revision =
      tasks::blocking_or([vault = parts_.vault] { return vault::voice::therapist_profile_revision(*vault); },
                         [] { return WorkspaceError::internal(std::string(kCouldNotContinue)); });
  if (!revision) return std::unexpected(revision.error());
  auto access = TRY(parts_.vault->try_access());
  // Checked again because a retiring call can raise the flag during the read, while this call
  // holds `operation_lock_`.
  TRY_VOID(require_not_retiring());
  if (parts_.vault->close_generation() != generation) return std::unexpected(stale_setup());
  std::lock_guard lock(run_);
  if (current_) return std::unexpected(WorkspaceError::conflict("Finish or skip the current voice setup first."));
  auto id = domain::Uuid::parse(vault::random_uuid_v4());
  if (!id) return std::unexpected(WorkspaceError::internal(std::string(kCouldNotContinue)));
  current_ = Run{*id, *revision, generation, std::nullopt};
  return id->to_string();
}

Status EnrollmentService::skip(std::string_view enrollment_id) {
  const auto id = run_id(enrollment_id);
  std::lock_guard retire(retire_lock_);
  retiring_.store(true, std::memory_order_release);
  // Clears the flag on the early returns too. It is declared after `retire`, so it is destroyed
  // before that lock is released and cannot clear the flag of the next retiring call.
  struct EndRetirement {
    std::atomic<bool>& flag;
    ~EndRetirement() { flag.store(false, std::memory_order_release); }
  } end{retiring_};
  {
    std::lock_guard lock(authorization_mutex_);
    if (id && authorization_ && (*authorization_)->enrollment_id == *id) (*authorization_)->token.request_stop();
  }
  std::lock_guard operation(operation_lock_);
  {
    // Released again before publish(), which locks `run_` through snapshot(); the mutex is not
    // recursive.
    std::lock_guard lock(run_);
    if (!id || !current_ || current_->id != *id) return std::unexpected(stale_setup());
  }
  // When the reset fails the run stays, so the same id can be skipped again.
  TRY_VOID(reset_capture());
  // The page sees the run's last status before the run goes.
  publish();
  std::lock_guard lock(run_);
  current_.reset();
  return {};
}

Result<dv::VoiceSetupState> EnrollmentService::skip_setup() {
  std::lock_guard retire(retire_lock_);
  retiring_.store(true, std::memory_order_release);
  struct EndRetirement {
    std::atomic<bool>& flag;
    ~EndRetirement() { flag.store(false, std::memory_order_release); }
  } end{retiring_};
  cancel_authorization();
  {
    std::lock_guard operation(operation_lock_);
    TRY_VOID(reset_capture());
    std::lock_guard lock(run_);
    current_.reset();
  }
  // `operation_lock_` is free by now, but the flag stays up until the vault has answered, so
  // begin() is still refused.
  return tasks::blocking_or(
      [vault = parts_.vault, fingerprint = parts_.fingerprint] {
        return vault::voice::skip_voice_setup(*vault, fingerprint);
      },
      [] { return WorkspaceError::internal(std::string(kCouldNotContinue)); });
}

Result<dv::VoiceSetupState> EnrollmentService::setup_state() {
  return tasks::blocking_or(
      [vault = parts_.vault, fingerprint = parts_.fingerprint] {
        return vault::voice::voice_setup_state(*vault, fingerprint);
      },
      [] { return WorkspaceError::internal(std::string(kCouldNotContinue)); });
}

std::optional<dv::EnrollmentStatus> EnrollmentService::snapshot() const {
  std::lock_guard lock(run_);
  if (!current_) return std::nullopt;
  return current_->status;
}

// A new run has no status yet, so nothing is sent for it.
void EnrollmentService::publish() {
  if (auto status = snapshot(); status && parts_.status_sink) parts_.status_sink(*status);
}

Status EnrollmentService::release_workspace() {
  std::lock_guard retire(retire_lock_);
  retiring_.store(true, std::memory_order_release);
  cancel_authorization();
  Status released;
  {
    std::lock_guard operation(operation_lock_);
    released = reset_capture();
    // The run is dropped only after a successful reset; otherwise it stays and the caller gets the
    // error.
    if (released) {
      std::lock_guard lock(run_);
      current_.reset();
    }
  }
  retiring_.store(false, std::memory_order_release);
  return released;
}

}  // namespace talvorin::enrollment
