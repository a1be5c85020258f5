/*
 * Turns proofs of identity into lock and unlock calls on the lifecycle, with the stored credential
 * as the source of settings and failure counters. An ordinary unlock loads the credential, checks
 * a secret or runs a system prompt, saves the reset counters, and then `admit` opens the workspace
 * and restarts idle time. Operations that change state try the permit first. Two atomic flags
 * steer them: revocation, tested again after slow steps, and system-only, set when a save fails
 * and cleared once a later operation has gone through. The idle monitor measures inactivity on two
 * clocks and takes the same permit before it locks.
 */
#include "security/app_lock/app_lock_service.hpp"

#include <string_view>

#include "core/base/try.hpp"
#include "core/tasks/blocking.hpp"
#include "domain/errors/workspace_storage_error.hpp"
#include "platform/log/log.hpp"

namespace talvorin::security::app_lock {
namespace {

using domain::app_lock::AppLockMethod;
using domain::app_lock::UnlockGate;
using K = LockServiceError::Kind;

constexpr std::uint64_t kReportSpacingMs = 30'000;

std::unexpected<LockServiceError> fail(K kind) { return std::unexpected(LockServiceError{kind}); }
std::unexpected<LockServiceError> fail_for(K kind, AppLockMethod method, std::uint64_t seconds = 0) {
  return std::unexpected(LockServiceError{kind, method, seconds});
}

// One diagnostic line; never a secret or a credential field.
void diagnostic(platform::log::Token step) { platform::log::warning("talvorin-security: {}", step); }
void diagnostic(platform::log::Token step, vault::app_lock::CredentialStoreError error) {
  platform::log::warning("talvorin-security: {} {}", step, error);
}

// Keyring, hashing and prompts run on the blocking pool; a closure that could not deliver
// counts as unavailable.
template <class Work>
auto on_pool(Work work) {
  // The second closure supplies the result when `work` itself could not deliver one, so callers
  // handle a single error type.
  return core::tasks::blocking_or(std::move(work), [] { return LockServiceError{K::Unavailable}; });
}

// A clock that gives no usable time ends the calling step as unavailable, so a throttle wait is
// not judged against a made-up time.
LockOutcome<std::uint64_t> wall_now(LockClock& clock) {
  auto now = bounded_unix_ms(clock);
  if (!now) return fail(K::Unavailable);
  return *now;
}

// The enumerator's numeric value is taken as minutes: a value of 5 gives 5 * 60'000 = 300'000 ms.
std::uint64_t threshold_ms(IdleMinutes minutes) { return static_cast<std::uint64_t>(minutes) * 60'000; }

// Clamped at zero because the subtraction is unsigned: with now = 900 and since = 1'000 it would
// wrap to a huge number and look like a very long idle time.
std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) { return now > since ? now - since : 0; }

// The refusal a secret attempt gets from the gate before anything is checked.
std::optional<LockServiceError> gate_refusal(const LockCredential& credential, std::uint64_t now) {
  // The gate depends on the time as well as on the counters, so the same credential can be refused
  // now and let through once its wait has run out.
  const UnlockGate gate = credential.gate(now);
  if (gate.kind == UnlockGate::Kind::SystemOnly) return LockServiceError{K::AccountAuthenticationRequired};
  if (gate.kind == UnlockGate::Kind::Wait) {
    return LockServiceError{K::SecretMismatchWait, credential.method, gate.wait_seconds};
  }
  return std::nullopt;
}

// The verifier text of a copy that is done with: `LockCredential` wipes it as it goes.
void drop(LockCredential& credential) { credential.verifier.reset(); }

}  // namespace

nlohmann::ordered_json AppLockStatus::to_json() const {
  nlohmann::ordered_json out;
  out["locked"] = locked;
  out["method"] = domain::app_lock::as_str(method);
  out["biometricEnabled"] = biometric_enabled;
  out["touchIdAvailable"] = fingerprint_available;
  out["appleWatchAvailable"] = companion_available;
  out["idleMinutes"] = idle_minutes;
  out["waitSeconds"] = wait_seconds;
  out["requiresSystemAuthentication"] = requires_system_authentication;
  out["recordingBlocksLock"] = recording_blocks_lock;
  out["busy"] = busy;
  // The key is present in every reply; without a reason its value is JSON null.
  out["closedBecause"] = closed_because ? nlohmann::ordered_json(*closed_because) : nlohmann::ordered_json();
  return out;
}

AppLockService::AppLockService(Parts parts) : parts_(std::move(parts)) {
  // Idle time counts from construction. Left at 0, the first poll would measure from the origin of
  // the monotonic clock and could find the workspace idle at once.
  idle_.last_activity_ms = parts_.clock->monotonic_ms();
}

std::shared_ptr<AppLockService> AppLockService::create(Parts parts) {
  // The constructor is private, which rules out `make_shared`. The object must be owned by a
  // `shared_ptr` because `save` and the repair step call `shared_from_this`.
  return std::shared_ptr<AppLockService>(new AppLockService(std::move(parts)));
}

// Probes by taking the permit and giving it back on return, so the answer may be out of date when
// the caller reads it. A thread that already holds the permit must not call this: trying a
// `std::mutex` one owns is undefined.
bool AppLockService::busy() {
  std::unique_lock permit(operation_lock_, std::try_to_lock);
  return !permit.owns_lock();
}

void AppLockService::revoke_and_wait() {
  // The flag goes up before the wait. An operation that is still running meets it at its next
  // check, and one that takes the permit afterwards is refused; in the other order a new operation
  // could slip in after the wait. The permit is taken here with a blocking lock, so the caller
  // must not hold it.
  mark_revoked();
  std::lock_guard permit(operation_lock_);
}

// ---- Steps ----

LockOutcome<LockCredential> AppLockService::load() {
  if (revoked()) return fail(K::Unavailable);
  // The closure holds its own `shared_ptr` to the store, so it does not depend on this object
  // while it runs on the pool.
  return on_pool([store = parts_.store]() -> LockOutcome<LockCredential> {
    auto credential = store->load();
    if (!credential) {
      diagnostic("credential_load", credential.error());
      return fail(K::Unavailable);
    }
    return std::move(*credential);
  });
}

// Returns the credential that was handed to the store, so the caller goes on with the saved copy.
// Revocation is tested inside the closure, right before the write, because it may have come while
// the work was waiting for a pool thread.
LockOutcome<LockCredential> AppLockService::save(LockCredential credential) {
  auto saved =
      on_pool([self = shared_from_this(), credential = std::move(credential)]() mutable -> LockOutcome<LockCredential> {
        if (self->revoked()) return fail(K::Unavailable);
        if (auto stored = self->parts_.store->save(credential); !stored) {
          diagnostic("credential_save", stored.error());
          return fail(K::Unavailable);
        }
        return std::move(credential);
      });
  // A counter that could not be stored must not open the way to more guesses.
  if (!saved) set_system_only(true);
  return saved;
}

// Checks one attempt and stores its consequence before telling the result. A match returns the
// saved credential with its counters cleared; a mismatch returns an error that says whether a wait
// or the account password comes next.
LockOutcome<LockCredential> AppLockService::check_secret(LockCredential credential, SecretString secret) {
  if (credential.method == AppLockMethod::Off) return fail(K::NotConfigured);
  const std::uint64_t now = TRY(wall_now(*parts_.clock));
  // Refused before the verifier is touched, so an attempt during a wait costs no hashing and is
  // not counted as another failure.
  if (auto refused = gate_refusal(credential, now)) return std::unexpected(*refused);
  struct Checked {
    LockCredential credential;
    bool matched;
  };
  auto checked = TRY(
      on_pool([credential = std::move(credential), secret = std::move(secret), now]() mutable -> LockOutcome<Checked> {
        if (!credential.verifier) return fail(K::Unavailable);
        auto matched = credential.verifier->verify(std::move(secret));
        if (!matched) return fail(K::Unavailable);
        if (*matched) {
          credential.attempts = {};
        } else if (!credential.failed_secret(now)) {
          // If the failure could not be counted, the attempt ends as unavailable and nothing is
          // saved, rather than reporting a plain mismatch.
          return fail(K::Unavailable);
        }
        return Checked{std::move(credential), *matched};
      }));
  // Both outcomes are saved before either is reported. If the save fails, even a correct secret is
  // not accepted, and `save` switches to system-only.
  LockCredential saved = TRY(save(std::move(checked.credential)));
  if (checked.matched) return saved;
  // Asked again with the counters just saved: this failure may itself have started a wait, and the
  // user then gets the seconds to wait instead of a plain mismatch. The same `now` is used, so the
  // wait is measured from the moment the failure was counted.
  const auto refused = gate_refusal(saved, now);
  const AppLockMethod method = saved.method;
  drop(saved);
  if (refused) return std::unexpected(*refused);
  return fail_for(K::SecretMismatch, method);
}

// `system` true asks for the account password, false for the fingerprint or companion. A prompt
// can stay open for long, so revocation is tested before it and again after it.
LockResult AppLockService::authenticate_os(bool system, AppLockMethod method) {
  if (revoked()) return fail(K::Unavailable);
  TRY_VOID(on_pool([authentication = parts_.authentication, system, method]() -> LockResult {
    auto outcome = authentication->authenticate(system);
    if (outcome) return {};
    if (outcome.error() == AuthenticationFailure::Cancelled) return fail(K::AuthenticationCancelled);
    // A refused account password is the user's to correct, not a fault of the lock.
    if (system && outcome.error() == AuthenticationFailure::Failed) return fail_for(K::AccountPasswordRefused, method);
    return fail(K::Unavailable);
  }));
  if (revoked()) return fail(K::Unavailable);
  return {};
}

// The cleared counters are stored before the workspace opens. System-only is lifted last, so a
// failed save or a failed `admit` leaves it in force.
LockResult AppLockService::complete_os_unlock(LockCredential credential) {
  credential.attempts = {};
  LockCredential saved = TRY(save(std::move(credential)));
  TRY_VOID(admit(std::move(saved), false));
  set_system_only(false);
  return {};
}

// The common last step of the unlock paths; the caller must already have proved the identity or
// found the lock off. `pending` is passed on to the lifecycle with the unlock. An error after the
// lifecycle call is reported although the workspace has already been unlocked.
LockResult AppLockService::admit(LockCredential credential, bool lock_off) {
  const auto pending = credential.pending;
  const auto idle = credential.idle_minutes;
  drop(credential);
  if (revoked()) {
    diagnostic("unlock_service_revoked");
    return fail(K::Unavailable);
  }
  // Applied before the unlock, so the idle monitor does not meet an open workspace with an old
  // timeout.
  if (auto updated = update_idle_policy(idle); !updated) {
    diagnostic("unlock_idle_policy");
    return updated;
  }
  const std::uint64_t now = TRY(wall_now(*parts_.clock));
  if (auto unlocked = parts_.lifecycle->unlock(static_cast<std::int64_t>(now), pending, lock_off); !unlocked) {
    diagnostic("unlock_lifecycle");
    return unlocked;
  }
  // An unlock counts as activity. `update_idle_policy` does nothing when the timeout is unchanged,
  // so without this call the activity time from before the lock would remain and the next poll
  // could lock again at once.
  if (auto recorded = record_command_activity(); !recorded) {
    diagnostic("unlock_activity");
    return recorded;
  }
  return {};
}

// Loads the credential for a decision about locking. When that fails the load error is still
// returned, even though the workspace may just have been locked.
LockOutcome<LockCredential> AppLockService::load_lock_policy() {
  if (revoked()) return fail(K::Unavailable);
  auto credential = load();
  if (credential) return credential;
  // A credential that cannot be read never leaves the workspace open.
  if (!parts_.lifecycle->is_locked()) {
    // A broken clock must not prevent this lock, so the time falls back to 0 instead of ending the
    // step.
    const std::uint64_t now = bounded_unix_ms(*parts_.clock).value_or(0);
    TRY_VOID(parts_.lifecycle->lock(static_cast<std::int64_t>(now)));
  }
  return credential;
}

// Runs after new settings are already stored. If the lifecycle does not accept the change, the
// workspace is locked and the caller learns that the settings were saved but not verified.
LockResult AppLockService::audit_settings_change() {
  const std::uint64_t now = TRY(wall_now(*parts_.clock));
  if (parts_.lifecycle->settings_changed(static_cast<std::int64_t>(now))) return {};
  const std::uint64_t again = TRY(wall_now(*parts_.clock));
  // The result of this lock is not passed on: the caller gets `SavedButUnverified` either way.
  [[maybe_unused]] auto locked = parts_.lifecycle->lock(static_cast<std::int64_t>(again));
  return fail(K::SavedButUnverified);
}

LockOutcome<AuthenticationCapabilities> AppLockService::capabilities() {
  if (revoked()) return fail(K::Unavailable);
  return on_pool([authentication = parts_.authentication]() -> LockOutcome<AuthenticationCapabilities> {
    auto capabilities = authentication->capabilities();
    if (capabilities) return *capabilities;
    return fail(capabilities.error() == AuthenticationFailure::Cancelled ? K::AuthenticationCancelled : K::Unavailable);
  });
}

// ---- Unlock, lock and status ----

LockResult AppLockService::unlock_with_secret(SecretString secret) {
  std::unique_lock permit(operation_lock_, std::try_to_lock);
  if (!permit.owns_lock()) return fail(K::Busy);
  // Tested before the keyring is read: in system-only mode not even a correct PIN or password
  // opens the workspace.
  if (system_only()) return fail(K::AccountAuthenticationRequired);
  LockCredential credential = TRY(load());
  LockCredential checked = TRY(check_secret(std::move(credential), std::move(secret)));
  return admit(std::move(checked), false);
}

LockResult AppLockService::unlock_with_biometrics() {
  std::unique_lock permit(operation_lock_, std::try_to_lock);
  if (!permit.owns_lock()) return fail(K::Busy);
  LockCredential credential = TRY(load());
  // Starts from the account password and drops to biometrics when neither the flag nor the
  // credential's gate demands more. A user who asks for the fingerprint in system-only mode
  // therefore gets the account password prompt, not an error.
  bool system = true;
  if (!system_only()) {
    if (credential.method == AppLockMethod::Off) return fail(K::NotConfigured);
    const std::uint64_t now = TRY(wall_now(*parts_.clock));
    // A running wait of the secret throttle does not hold off the fingerprint.
    if (credential.gate(now).kind != UnlockGate::Kind::SystemOnly) {
      if (!credential.biometric) return fail(K::NotConfigured);
      system = false;
    }
  }
  TRY_VOID(authenticate_os(system, credential.method));
  return complete_os_unlock(std::move(credential));
}

LockResult AppLockService::unlock_with_system_authentication() {
  std::unique_lock permit(operation_lock_, std::try_to_lock);
  if (!permit.owns_lock()) return fail(K::Busy);
  return unlock_system_inner();
}

// Has two paths. With a readable credential it prompts, clears the counters and opens. With a
// missing or corrupt one it prompts, has the store write a disabled credential in its place, and
// opens with that. The caller holds the permit.
LockResult AppLockService::unlock_system_inner() {
  using vault::app_lock::CredentialStoreError;
  if (revoked()) return fail(K::Unavailable);
  auto loaded =
      TRY(on_pool([store = parts_.store]() -> LockOutcome<std::expected<LockCredential, CredentialStoreError>> {
        return store->load();
      }));
  if (loaded) {
    // With the lock off and the workspace open there is nothing to unlock. With the lock off but
    // the workspace closed the prompt still goes ahead, since `open_if_disabled` refuses while
    // system-only is set.
    if (loaded->method == AppLockMethod::Off && !parts_.lifecycle->is_locked()) return fail(K::NotConfigured);
    TRY_VOID(authenticate_os(true, loaded->method));
    return complete_os_unlock(std::move(*loaded));
  }
  // On other store errors a valid credential may still be there, so it must not be replaced.
  if (loaded.error() != CredentialStoreError::Missing && loaded.error() != CredentialStoreError::Corrupt) {
    return fail(K::Unavailable);
  }
  // Repair: nothing is written before the user has authenticated, and only over the state seen.
  auto snapshot = TRY(on_pool([store = parts_.store]() -> LockOutcome<vault::app_lock::CredentialRecoverySnapshot> {
    auto taken = store->recovery_snapshot();
    if (!taken) return fail(K::Unavailable);
    return std::move(*taken);
  }));
  TRY_VOID(authenticate_os(true));
  TRY_VOID(on_pool([self = shared_from_this(), snapshot = std::move(snapshot)]() mutable -> LockResult {
    if (self->revoked()) return fail(K::Unavailable);
    // The store gets the snapshot taken before the prompt, which ties the write to the state seen
    // then. Without it, a credential stored while the prompt was open could be overwritten.
    if (!self->parts_.store->recover_disabled(std::move(snapshot))) return fail(K::Unavailable);
    return {};
  }));
  if (revoked()) return fail(K::Unavailable);
  // Read back from the store, so the workspace opens with what was really written.
  LockCredential credential = TRY(load());
  TRY_VOID(admit(std::move(credential), false));
  TRY_VOID(audit_settings_change());
  set_system_only(false);
  return {};
}

// False is not an error: it means the workspace stays closed and a prompt is needed.
LockOutcome<bool> AppLockService::open_if_disabled() {
  std::unique_lock permit(operation_lock_, std::try_to_lock);
  if (!permit.owns_lock()) return fail(K::Busy);
  LockCredential credential = TRY(load());
  // The flag counts here too. Otherwise a failed save followed by a reopening with the lock off
  // would get past the account password.
  if (credential.method != AppLockMethod::Off || system_only()) return false;
  TRY_VOID(admit(std::move(credential), true));
  return true;
}

// A running recording is refused before the keyring is read. Locking an already locked workspace
// succeeds without a second lifecycle call, so the first lock's timestamp stands.
LockResult AppLockService::lock_now() {
  std::unique_lock permit(operation_lock_, std::try_to_lock);
  if (!permit.owns_lock()) return fail(K::Busy);
  if (parts_.lifecycle->recording_active()) return fail(K::RecordingRunning);
  LockCredential credential = TRY(load_lock_policy());
  const AppLockMethod method = credential.method;
  drop(credential);
  if (method == AppLockMethod::Off) return fail(K::NotConfigured);
  if (parts_.lifecycle->is_locked()) return {};
  const std::uint64_t now = TRY(wall_now(*parts_.clock));
  return parts_.lifecycle->lock(static_cast<std::int64_t>(now));
}

// Works without the permit, so it can answer while another operation runs or shows a prompt. Its
// fields are read one after another and may straddle a change.
LockOutcome<AppLockStatus> AppLockService::status() {
  using vault::app_lock::CredentialStoreError;
  if (revoked()) return fail(K::Unavailable);
  auto loaded =
      TRY(on_pool([store = parts_.store]() -> LockOutcome<std::expected<LockCredential, CredentialStoreError>> {
        return store->load();
      }));
  if (revoked()) return fail(K::Unavailable);
  AppLockStatus status;
  if (!loaded) {
    const bool unreadable =
        loaded.error() == CredentialStoreError::Missing || loaded.error() == CredentialStoreError::Corrupt;
    // A missing or corrupt credential gives a status only while the workspace is locked, where the
    // user can act on it. In an open workspace it is an error.
    if (!unreadable || !parts_.lifecycle->is_locked()) return fail(K::Unavailable);
    // The repair screen: only the account password can open the workspace now.
    status.locked = true;
    status.requires_system_authentication = true;
    status.recording_blocks_lock = parts_.lifecycle->recording_active();
    status.busy = busy();
    return status;
  }
  LockCredential credential = std::move(*loaded);
  const AuthenticationCapabilities available = TRY(capabilities());
  const std::uint64_t now = TRY(wall_now(*parts_.clock));
  const UnlockGate gate = credential.gate(now);
  status.locked = parts_.lifecycle->is_locked();
  status.method = credential.method;
  status.biometric_enabled = credential.biometric;
  status.fingerprint_available = available.fingerprint;
  status.companion_available = available.companion;
  status.idle_minutes = static_cast<std::uint32_t>(credential.idle_minutes);
  status.wait_seconds = gate.kind == UnlockGate::Kind::Wait ? gate.wait_seconds : 0;
  // Either source is enough: the gate reflects the stored counters, the flag a save that failed in
  // this process.
  status.requires_system_authentication = gate.kind == UnlockGate::Kind::SystemOnly || system_only();
  status.recording_blocks_lock = parts_.lifecycle->recording_active();
  status.busy = busy();
  // A lock that a full disk brought says so on its card, not that the clinician was away.
  if (status.locked && parts_.lifecycle->closed_for_no_space())
    status.closed_because = std::string(domain::message(domain::WorkspaceStorageError::DiskFull));
  drop(credential);
  return status;
}

// ---- Settings and sensitive actions ----

LockResult AppLockService::prove_identity(LockCredential& credential, std::optional<SecretString>& secret) {
  if (!secret) {
    TRY_VOID(authenticate_os(true, credential.method));
    credential.attempts = {};
    credential = TRY(save(std::move(credential)));
    return {};
  }
  if (system_only()) return fail(K::AccountAuthenticationRequired);
  SecretString given = std::move(*secret);
  // Moving out of an optional leaves it engaged with a moved-from value; the reset makes the
  // caller's request truly empty.
  secret.reset();
  credential = TRY(check_secret(std::move(credential), std::move(given)));
  return {};
}

LockResult AppLockService::set_app_lock(SetAppLockRequest request) {
  std::unique_lock permit(operation_lock_, std::try_to_lock);
  if (!permit.owns_lock()) return fail(K::Busy);
  return set_inner(request);
}

// Refusals that need no user come first, so nobody is prompted for a request that cannot succeed.
// After that come proof of identity, the new credential, the save and the audit, in that order.
LockResult AppLockService::set_inner(SetAppLockRequest& request) {
  using domain::app_lock::SecretVerifier;
  if (parts_.lifecycle->recording_active()) return fail(K::RecordingRunning);
  const auto idle = domain::app_lock::parse_idle_minutes(request.idle_minutes);
  if (!idle) return fail(K::InvalidSettings);
  if (request.method == AppLockMethod::Off) {
    if (request.new_secret || request.biometric) return fail(K::InvalidSettings);
  } else if (request.new_secret && !domain::app_lock::validate_secret(request.method, request.new_secret->view())) {
    return fail(K::InvalidSettings);
  }
  LockCredential credential = TRY(load());
  // The stored verifier belongs to the current method, so a switch from PIN to password without a
  // new secret is refused. Leaving out the secret is fine when only the idle time or biometrics
  // change.
  if (request.method != AppLockMethod::Off && !request.new_secret && credential.method != request.method) {
    return fail(K::InvalidSettings);
  }
  if (request.biometric) {
    const AuthenticationCapabilities available = TRY(capabilities());
    // One of the two is enough: a companion device counts even when there is no fingerprint
    // reader.
    if (!available.fingerprint && !available.companion) return fail(K::InvalidSettings);
  }
  TRY_VOID(prove_identity(credential, request.current_secret));
  // Changing settings on a locked workspace also opens it, now that the identity is proved. The
  // reload is needed because `admit` consumed the credential and the stored one may have changed
  // during the unlock.
  if (credential.pending || parts_.lifecycle->is_locked()) {
    TRY_VOID(admit(std::move(credential), false));
    credential = TRY(load());
  }
  // Built on the pool because creating a verifier hashes the secret. Nothing is stored yet, so an
  // error in here leaves the old settings in force.
  auto built =
      TRY(on_pool([credential = std::move(credential), method = request.method, secret = std::move(request.new_secret),
                   biometric = request.biometric, idle = *idle]() mutable -> LockOutcome<LockCredential> {
        // Turning the lock off keeps the stored idle minutes: the requested value is checked above
        // but not applied on this path.
        if (method == AppLockMethod::Off) {
          if (credential.pending) return fail(K::Unavailable);
          credential.method = AppLockMethod::Off;
          credential.verifier.reset();
          credential.biometric = false;
          credential.attempts = {};
          return std::move(credential);
        }
        if (!secret) {
          if (credential.method != method) return fail(K::InvalidSettings);
          // The old verifier is kept only if the credential is consistent: nothing pending, a
          // verifier of the right method, and at most 10 failures, so 10 passes and 11 does not.
          if (credential.pending || credential.attempts.failures > 10 || !credential.verifier ||
              credential.verifier->method() != method) {
            return fail(K::Unavailable);
          }
          credential.biometric = biometric;
          credential.idle_minutes = idle;
          return std::move(credential);
        }
        auto verifier = SecretVerifier::create(method, std::move(*secret));
        if (!verifier) return fail(K::Unavailable);
        if (!credential.replace_verifier(method, std::move(*verifier), biometric, idle)) return fail(K::Unavailable);
        return std::move(credential);
      }));
  LockCredential saved = TRY(save(std::move(built)));
  const auto timeout = saved.idle_minutes;
  drop(saved);
  TRY_VOID(audit_settings_change());
  // Cleared only after both the save and the audit succeeded; an early return above leaves
  // system-only as it was.
  set_system_only(false);
  TRY_VOID(update_idle_policy(timeout));
  return record_command_activity();
}

// Proves the identity again inside an open workspace and does not unlock a closed one. The closed
// test is repeated after the prompt and after the flush, since the workspace may have been locked
// or the service revoked during either.
LockResult AppLockService::authorize_sensitive_action(std::optional<SecretString> secret) {
  std::unique_lock permit(operation_lock_, std::try_to_lock);
  if (!permit.owns_lock()) return fail(K::Busy);
  const auto closed = [&] { return revoked() || parts_.lifecycle->is_locked(); };
  if (closed()) return fail(K::Unavailable);
  LockCredential credential = TRY(load());
  TRY_VOID(prove_identity(credential, secret));
  if (closed()) return fail(K::Unavailable);
  // The workspace is open here, so pending failures are handed to the lifecycle now instead of
  // waiting for the next unlock. If that fails, the action is not authorised.
  if (credential.pending) {
    const std::uint64_t now = TRY(wall_now(*parts_.clock));
    TRY_VOID(parts_.lifecycle->flush_pending_failures(static_cast<std::int64_t>(now), *credential.pending));
  }
  drop(credential);
  if (closed()) return fail(K::Unavailable);
  set_system_only(false);
  return record_command_activity();
}

// ---- Idle lock ----

void AppLockService::record_activity_at(std::uint64_t mono, std::optional<std::uint64_t> wall) {
  // The later time wins because callers read the clock before they take the mutex: a thread that
  // read 1'000 may get here after one that read 1'005, and must not move activity back.
  idle_.last_activity_ms = std::max(idle_.last_activity_ms, mono);
  if (!wall) return;
  if (!idle_.wall_activity) {
    idle_.wall_activity = std::pair{*wall, idle_.timeout};
  } else {
    // Only the time moves; the timeout stored beside it stays the one that was in force when the
    // pair was made.
    idle_.wall_activity->first = std::max(idle_.wall_activity->first, *wall);
  }
}

// Not subject to the report spacing, and it leaves `last_report_ms` alone, so a command does not
// delay the next accepted report.
LockResult AppLockService::record_command_activity() {
  if (revoked()) return fail(K::Unavailable);
  const std::uint64_t mono = parts_.clock->monotonic_ms();
  auto wall = bounded_unix_ms(*parts_.clock);
  core::base::MutexLock lock(idle_mutex_);
  record_activity_at(mono, wall ? std::optional(*wall) : std::nullopt);
  return {};
}

LockResult AppLockService::report_activity() {
  if (revoked()) return fail(K::Unavailable);
  const std::uint64_t mono = parts_.clock->monotonic_ms();
  auto wall = bounded_unix_ms(*parts_.clock);
  core::base::MutexLock lock(idle_mutex_);
  // After a report accepted at 100'000, one at 120'000 is dropped (20'000 < 30'000) and one at
  // 130'000 counts. A dropped report still returns success, so recorded activity can lag behind
  // the real one by just under 30 seconds.
  if (idle_.last_report_ms && elapsed(mono, *idle_.last_report_ms) < kReportSpacingMs) return {};
  record_activity_at(mono, wall ? std::optional(*wall) : std::nullopt);
  idle_.last_report_ms = mono;
  return {};
}

LockResult AppLockService::update_idle_policy(IdleMinutes timeout) {
  auto wall = bounded_unix_ms(*parts_.clock);
  core::base::MutexLock lock(idle_mutex_);
  // An unchanged timeout must not touch the activity times: `poll_idle` calls this before its last
  // idle check, and a restart here would keep the workspace from ever locking. A changed timeout
  // starts both clocks afresh.
  if (idle_.timeout == timeout) return {};
  idle_.last_activity_ms = parts_.clock->monotonic_ms();
  idle_.activity_timeout = timeout;
  idle_.wall_activity = wall ? std::optional(std::pair{*wall, timeout}) : std::nullopt;
  idle_.timeout = timeout;
  return {};
}

// Idle as soon as either clock reaches its timeout. With 5 minutes and last activity at 1'000'000,
// a monotonic reading of 1'299'999 is not idle and 1'300'000 is. The wall clock can catch time the
// monotonic one did not count; if it was set back, `elapsed` yields 0 and it has no say.
bool AppLockService::idle_now() {
  const std::uint64_t mono = parts_.clock->monotonic_ms();
  auto wall = bounded_unix_ms(*parts_.clock);
  core::base::MutexLock lock(idle_mutex_);
  if (elapsed(mono, idle_.last_activity_ms) >= threshold_ms(idle_.activity_timeout)) return true;
  // An unusable wall clock never locks by itself.
  return wall && idle_.wall_activity &&
         elapsed(*wall, idle_.wall_activity->first) >= threshold_ms(idle_.wall_activity->second);
}

void AppLockService::restart_idle_time() {
  const std::uint64_t mono = parts_.clock->monotonic_ms();
  auto wall = bounded_unix_ms(*parts_.clock);
  core::base::MutexLock lock(idle_mutex_);
  idle_.last_activity_ms = std::max(idle_.last_activity_ms, mono);
  // Replaced outright, not raised to the later value, so a wall clock that was set back is taken
  // over here together with the current timeout.
  if (wall) idle_.wall_activity = std::pair{*wall, idle_.timeout};
}

LockResult AppLockService::poll_idle() {
  if (revoked()) return fail(K::Unavailable);
  // Most ticks end here, without the permit or the keyring: a tick never makes the user's own
  // request busy unless the workspace is about to lock. The timeout in memory is the stored
  // one: every settings change and every unlock applies it.
  if (parts_.lifecycle->is_locked() || parts_.lifecycle->recording_active() || !idle_now()) return {};
  std::unique_lock permit(operation_lock_, std::try_to_lock);
  if (!permit.owns_lock()) return fail(K::Busy);
  // Asked again because another operation may have locked the workspace, or a recording may have
  // started, before this tick got the permit.
  if (parts_.lifecycle->is_locked() || parts_.lifecycle->recording_active()) return {};
  // If the credential cannot be read, this call itself locks the workspace and the tick ends with
  // the load error.
  LockCredential credential = TRY(load_lock_policy());
  const AppLockMethod method = credential.method;
  const IdleMinutes timeout = credential.idle_minutes;
  drop(credential);
  if (method == AppLockMethod::Off) {
    restart_idle_time();  // nothing to lock: look again after another timeout
    return {};
  }
  // If the stored timeout differs from the one in memory, idle time starts afresh and the check
  // below ends this tick without locking.
  TRY_VOID(update_idle_policy(timeout));
  // Decided again under the idle mutex: a recording or activity may have come meanwhile.
  bool idle = false;
  {
    core::base::MutexLock lock(idle_mutex_);
    idle = !parts_.lifecycle->recording_active();
  }
  // `idle_now` takes the idle mutex itself, so it must be called after the block above has
  // released it. Activity reported while the keyring was read is seen here and stops the lock.
  if (!idle || !idle_now()) return {};
  const std::uint64_t now = TRY(wall_now(*parts_.clock));
  return parts_.lifecycle->lock(static_cast<std::int64_t>(now));
}

}  // namespace talvorin::security::app_lock
