// AppLockService: keeps the one bound workspace behind the app lock (a PIN or password, the
// fingerprint, or the computer account password). It holds no workspace state: settings and
// failure counters live in the credential in the system keyring (read afresh by every
// operation, every change saved under the store's revision check), the workspace itself is
// locked and unlocked by the account workspace through `LockLifecycle`, prompts go through
// `SystemAuthentication`, time comes from `LockClock`.
//
// Thread safety: every public operation may be called from any thread and blocks until done.
// One permit serialises the operations that change state; a second one is refused as busy at
// once, never queued (`status` and the activity calls only test it). The idle state has its
// own mutex, held for a few field updates only (GUARDED_BY, checked by clang's build; the
// permit is only tried, which the checked mutex does not offer). Keyring access, hashing and prompts run on the
// runtime's blocking pool. Lock order: the permit, then the lifecycle's locks; the idle mutex
// is a leaf.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/base/thread_annotations.hpp"
#include "domain/app_lock/app_lock_inputs.hpp"
#include "domain/app_lock/lock_credential.hpp"
#include "security/app_lock/authentication.hpp"
#include "security/app_lock/lock_clock.hpp"
#include "security/app_lock/lock_lifecycle.hpp"
#include "security/app_lock/service_error.hpp"
#include "vault/app_lock/keychain_credential_store.hpp"

namespace talvorin::security::app_lock {

using core::secret::SecretString;
using domain::app_lock::IdleMinutes;
using domain::app_lock::LockCredential;
using domain::app_lock::SetAppLockRequest;

template <class T>
using LockOutcome = std::expected<T, LockServiceError>;

// The reply of `app_lock_status`; the two availability keys keep the page's names.
struct AppLockStatus {
  bool locked = false;
  domain::app_lock::AppLockMethod method = domain::app_lock::AppLockMethod::Off;
  bool biometric_enabled = false;
  bool fingerprint_available = false;
  bool companion_available = false;
  std::uint32_t idle_minutes = 5;
  std::uint32_t wait_seconds = 0;
  bool requires_system_authentication = false;
  bool recording_blocks_lock = false;
  bool busy = false;
  // Why the workspace closed under the lock, when the lock card must say so: the full disk's sentence.
  std::optional<std::string> closed_because;

  nlohmann::ordered_json to_json() const;
};

class AppLockService : public std::enable_shared_from_this<AppLockService> {
 public:
  struct Parts {
    std::shared_ptr<vault::app_lock::KeychainCredentialStore> store;
    std::shared_ptr<SystemAuthentication> authentication;
    std::shared_ptr<LockLifecycle> lifecycle;
    std::shared_ptr<LockClock> clock;
  };
  static std::shared_ptr<AppLockService> create(Parts parts);

  // Unlocking and locking.
  LockResult unlock_with_secret(SecretString secret);
  LockResult unlock_with_biometrics();
  // Also the way out when the stored credential is missing or damaged while locked.
  LockResult unlock_with_system_authentication();
  // At opening: true when the lock is off and the workspace was opened without a prompt.
  LockOutcome<bool> open_if_disabled();
  LockResult lock_now();
  LockOutcome<AppLockStatus> status();

  // Settings and proving the identity again inside an open workspace.
  LockResult set_app_lock(SetAppLockRequest request);
  LockResult authorize_sensitive_action(std::optional<SecretString> secret);

  // Idle lock.
  LockResult report_activity();
  LockResult record_command_activity();
  LockResult update_idle_policy(IdleMinutes timeout);
  // One step of the idle monitor.
  LockResult poll_idle();

  // Uninstalling: later operations answer unavailable; waits for a running one to end.
  void revoke_and_wait();
  void mark_revoked() { revoked_.store(true, std::memory_order_release); }
  bool busy();

 private:
  struct IdleState {
    std::optional<std::uint64_t> last_report_ms;
    std::uint64_t last_activity_ms = 0;
    IdleMinutes activity_timeout = IdleMinutes::Five;
    std::optional<std::pair<std::uint64_t, IdleMinutes>> wall_activity;
    IdleMinutes timeout = IdleMinutes::Five;
  };

  explicit AppLockService(Parts parts);

  bool revoked() const { return revoked_.load(std::memory_order_acquire); }
  bool system_only() const { return system_authentication_required_.load(std::memory_order_acquire); }
  void set_system_only(bool value) { system_authentication_required_.store(value, std::memory_order_release); }

  // The steps every public operation is built from; the caller holds the permit.
  LockOutcome<LockCredential> load();
  LockOutcome<LockCredential> save(LockCredential credential);
  LockOutcome<LockCredential> check_secret(LockCredential credential, SecretString secret);
  // `method`: the lock already set, named in the sentence of a refused account password.
  LockResult authenticate_os(bool system,
                             domain::app_lock::AppLockMethod method = domain::app_lock::AppLockMethod::Off);
  LockResult complete_os_unlock(LockCredential credential);
  LockResult admit(LockCredential credential, bool lock_off);
  LockOutcome<LockCredential> load_lock_policy();
  LockResult audit_settings_change();
  LockOutcome<AuthenticationCapabilities> capabilities();

  LockResult set_inner(SetAppLockRequest& request);
  LockResult unlock_system_inner();
  LockResult prove_identity(LockCredential& credential, std::optional<SecretString>& secret);
  void record_activity_at(std::uint64_t mono, std::optional<std::uint64_t> wall) REQUIRES(idle_mutex_);
  bool idle_now();
  void restart_idle_time();

  Parts parts_;
  std::atomic<bool> revoked_{false};
  std::atomic<bool> system_authentication_required_{false};
  // The permit: held by each operation that changes state, tried by the others.
  std::mutex operation_lock_;
  core::base::Mutex idle_mutex_;
  IdleState idle_ GUARDED_BY(idle_mutex_);
};

}  // namespace talvorin::security::app_lock
