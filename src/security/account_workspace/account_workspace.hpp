// AccountWorkspace: binds the computer's one workspace (the vault) to the account that owns
// it and runs every security transition: opening for the owner, the staged unlock, sign-in
// admission under the first-owner rule, sign-out with its seal, and refresh results. The app
// lock service of the bound owner is installed into the shared holder when the owner is bound
// and cleared before the binding changes; the workspace opens by itself only when that lock
// is off.
//
// Lock order: the account lock, then the operation lock, then the account manager's locks,
// then the vault's access gate. The bound-security and pending-sign-out mutexes are leaves,
// never held across a wait. Public methods may be called from any thread and block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/ipc/workspace_error.hpp"
#include "core/tasks/work_group.hpp"
#include "domain/feedback/feedback.hpp"
#include "platform/keychain/keychain.hpp"
#include "security/account/account_manager.hpp"
#include "security/account_seal/sign_out_seal.hpp"
#include "security/app_lock/app_lock_services.hpp"
#include "security/app_lock/authentication.hpp"
#include "security/app_lock/lock_clock.hpp"
#include "security/app_lock/lock_lifecycle.hpp"
#include "security/app_lock/pending_lifecycle_store.hpp"
#include "vault/app_lock/keychain_credential_store.hpp"
#include "vault/opening/open_snapshot.hpp"
#include "vault/security_identity.hpp"
#include "vault/vault.hpp"

namespace talvorin::security::account_workspace {

using account::AccountError;
using account::AccountStatus;
using account::SignInPhase;

inline constexpr std::string_view kStoppedUnexpectedly = "The account operation stopped unexpectedly. Try again.";
inline constexpr std::string_view kSignInRequired = "Sign in to open this computer's workspace.";
inline constexpr std::string_view kUnlockRequired = "Unlock Talvorin to open this workspace.";
inline constexpr std::string_view kSecurityRecords =
    "The workspace's security records could not be verified. The workspace remains locked.";

// The page's sentence for an account error (code `validation`); `host` is the provider's.
WorkspaceError account_error(const AccountError& error, std::string_view host);

// The keyring-backed records of one owner.
struct SecurityMaterial {
  vault::SecurityIdentity identity;
  std::shared_ptr<app_lock::PendingLifecycleStore> lifecycle;
  std::shared_ptr<domain::audit::AuditAnchorStore> anchors;
  std::shared_ptr<vault::app_lock::KeychainCredentialStore> credentials;
};

class WorkspaceSecurityFactory {
 public:
  virtual ~WorkspaceSecurityFactory() = default;
  virtual Result<std::shared_ptr<SecurityMaterial>> create(const vault::VaultOwner& owner) = 0;
};

class NativeWorkspaceSecurityFactory final : public WorkspaceSecurityFactory {
 public:
  NativeWorkspaceSecurityFactory(std::shared_ptr<platform::keychain::Keychain> keychain, std::string bundle_identifier)
      : keychain_(std::move(keychain)), bundle_identifier_(std::move(bundle_identifier)) {}
  Result<std::shared_ptr<SecurityMaterial>> create(const vault::VaultOwner& owner) override;

 private:
  std::shared_ptr<platform::keychain::Keychain> keychain_;
  std::string bundle_identifier_;
};

struct BoundWorkspaceSecurity {
  vault::VaultOwner owner;
  std::shared_ptr<SecurityMaterial> material;
  // The app lock made for this binding; none without an app-lock holder.
  std::shared_ptr<app_lock::AppLockService> app_lock;
};

// The drain's steps after the recording's own, in the order they run. Each runs even when an
// earlier one failed, so one service that cannot stop leaves none of the others running.
enum class DrainStep {
  StopBackground,        // model preparation, the knowledge index, the tokenizers, search results
  PauseJobs,             // the job table paused, every workspace run cancelled and awaited
  ReleaseAssistant,      // the running turn, private chats and summaries
  ReleaseRestore,        // a chosen backup and its verification (can fail)
  DiscardRecoveryKey,    // a printing stopped, a key shown but not confirmed wiped
  ReleaseDictation,      // (can fail)
  ReleaseVoiceSetup,     // a voice setup or voice check and its microphone (can fail)
  ReleaseVoiceIdentity,  // voice recognition runs
  ReleaseSearch,         // the search service, then the knowledge index
  ReleaseRecording,      // a pending start, finalisations, the capture process (can fail)
  ResetEdits,            // transcript edits held in memory, then the audio tokens
  ReleaseEngine,         // preparation, cache repair, warm-ups and the engine worker (can fail)
};
inline constexpr DrainStep kDrainSteps[] = {
    DrainStep::StopBackground,     DrainStep::PauseJobs,
    DrainStep::ReleaseAssistant,   DrainStep::ReleaseRestore,
    DrainStep::DiscardRecoveryKey, DrainStep::ReleaseDictation,
    DrainStep::ReleaseVoiceSetup,  DrainStep::ReleaseVoiceIdentity,
    DrainStep::ReleaseSearch,      DrainStep::ReleaseRecording,
    DrainStep::ResetEdits,         DrainStep::ReleaseEngine,
};

// The private work the workspace stops before it closes the vault or releases the account:
// recordings, background jobs and engine work. Implemented over the services by the setup.
class PrivateServices {
 public:
  virtual ~PrivateServices() = default;
  virtual bool recording_active() = 0;
  // Engine work, or a queued or running job.
  virtual bool busy() = 0;
  // The drain's first step: refuses with `conflict` while a recording is in progress; otherwise
  // waits for the recordings' finalisations and closes the vault for access, so that a recording
  // start that has not yet taken its place is refused (a finalisation's failure is the answer).
  virtual Status prepare_recording_lock() = 0;
  // One later step of the drain.
  virtual Status drain_step(DrainStep step) = 0;
  // Sign-out: releases the services' workspace state and clears the job table.
  virtual Status release() = 0;
  // A revoked account's sign-out: ends dictation and voice setup, whose engine work would
  // otherwise hold the sign-out for as long as they stay open.
  virtual Status release_voice() = 0;
  // After an unlock: resumes what the drain paused.
  virtual void resume() = 0;
  // After a restore replaced the workspace: the paused work of the old one is cancelled, so the
  // unlock that follows resumes none of it over the restored records.
  virtual void discard_paused_work() {}
};

// What the bootstrap reply is built from, with a share of the workspace access held until it
// is: a lock or sign-out waits for the reply, while the page's other commands keep running.
struct WorkspaceOpening {
  vault::opening::VaultSnapshot snapshot;
  std::shared_ptr<vault::Vault::ReadGuard> access;
};

struct WorkspaceParts {
  // None in a build without an identity provider: nobody signs in, the status is unavailable
  // and sign-in is refused with the sentence that says so.
  std::shared_ptr<account::AccountManager> account;
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<PrivateServices> services;
  std::shared_ptr<account_seal::SignOutSeal> seal;
  std::shared_ptr<WorkspaceSecurityFactory> security;
  std::function<void(SignInPhase)> sign_in_phase;  // publishes "account-sign-in"
  std::function<void(bool)> app_lock_state;        // publishes "app-lock"
  // Publishes settings changed by the profile name; may be empty.
  std::function<void(const domain::workspace::WorkspaceSettings&)> settings_changed;
  std::function<void()> clear_settings;
  // The app lock: the holder its service is installed into, the platform's authentication and
  // the lock's clock. Without a holder the workspace behaves as with the lock off.
  std::shared_ptr<app_lock::AppLockServices> locks;
  std::shared_ptr<app_lock::SystemAuthentication> authentication;
  std::shared_ptr<app_lock::LockClock> lock_clock;
  // The "pending restore" stage of an unlock and of a sign-in's reservation: rolls back a
  // restore that a crash left unfinished, with the vault closed and the workspace held
  // exclusively. Every step of the roll-back asks `authority` whether it may still go on. May be
  // empty.
  std::function<Status(const vault::VaultOwner&, const SecurityMaterial&, std::function<bool()> authority)>
      recover_pending_restore;
};

// A restore's cut-over, run with the workspace held exclusively; it leaves the vault closed.
using RestoreBody = std::function<Status(const vault::VaultOwner&, const SecurityMaterial&)>;
// What a restore checks of the bound owner before any work is stopped.
using RestoreCheck = std::function<Status(const vault::VaultOwner&)>;

class AccountWorkspace : public std::enable_shared_from_this<AccountWorkspace> {
 public:
  static std::shared_ptr<AccountWorkspace> create(WorkspaceParts parts);

  const std::shared_ptr<account::AccountManager>& account() const { return parts_.account; }
  const std::shared_ptr<vault::Vault>& vault() const { return parts_.vault; }

  // Page operations. The long ones run on a thread of their own, so a page that stops
  // waiting does not cut them short.
  Result<AccountStatus> status();
  Result<AccountStatus> start_sign_in(account::SignInIntent intent);
  Result<AccountStatus> cancel_sign_in();
  Status reopen_sign_in_page();
  Result<AccountStatus> sign_out();
  Result<WorkspaceOpening> open_workspace();
  // Runs `check` for the bound owner, stops the private work, runs `body` over the open
  // workspace held exclusively, then opens the workspace again (restored, or the previous one
  // after a roll-back); a failure of `check` or `body` is the answer. After a restore that
  // finished, the old workspace's paused work is cancelled before the reopening.
  Status restore_workspace(RestoreBody body, RestoreCheck check = {});
  // True while `owner` is still bound with the app lock that is installed now, and no vault
  // failure is pending: the authority a restore's cut-over keeps checking.
  std::function<bool()> restore_authority(const vault::VaultOwner& owner);
  // The same before an owner is bound: the signing-in account itself, while no vault failure is
  // pending.
  std::function<bool()> sign_in_restore_authority();
  // True for the first caller only: that caller starts `refresh_after_bootstrap`.
  bool claim_bootstrap_refresh() { return !refresh_scheduled_.exchange(true); }
  void refresh_after_bootstrap();
  // Wakes a deferred sign-out to look again (recording, job and model events).
  void wake();
  // At exit: no operation starts any more, the provider's requests and a waiting sign-in end,
  // a deferred sign-out gives up, and the work still running is waited for. Blocks.
  void close();

  // True while the vault holds no keyed connection (and no vault failure is pending).
  bool security_is_locked();
  // The owner the signed-in account makes: the configured issuer and the session's subject.
  Result<std::optional<vault::VaultOwner>> signed_in_owner();

  // The transitions the app lock drives (through `AccountLockLifecycle`). The unlock and the
  // lock take the operation lock; the settings record takes none.
  app_lock::LockResult security_unlock(const vault::VaultOwner& owner, std::int64_t at_ms,
                                       const std::optional<domain::app_lock::FailureBatch>& pending, bool lock_off);
  // Refused while a recording is in progress, before anything is stopped; a drain that fails
  // otherwise still closes the vault and answers "unavailable".
  app_lock::LockResult security_lock(const vault::VaultOwner& owner, std::int64_t at_ms);
  // Writes failed unlock attempts to the log of the open workspace, then clears their batch.
  app_lock::LockResult security_flush_failures(const vault::VaultOwner& owner, std::int64_t at_ms,
                                               const domain::app_lock::FailureBatch& batch);
  // Up while the workspace is being closed after a vault failure.
  bool transition_busy() const { return vault_failure_.load(std::memory_order_acquire); }
  app_lock::LockResult security_settings_changed(const vault::VaultOwner& owner, std::int64_t at_ms);
  bool recording_active();

  // The security records of the bound owner; refused while no owner is bound.
  Result<std::shared_ptr<BoundWorkspaceSecurity>> bound_security();

  // Sign-in admission: the blocking part, with the vault's write gate held.
  Result<app_lock::ReservedSignIn> reserve_sign_in(const vault::VaultOwner& owner);

  // The owner that messages to the maker's services speak for: the bound owner, while its
  // app lock is the one installed.
  Result<vault::VaultOwner> feedback_owner();
  // A fresh access token of `owner` while it is signed in and its workspace open; a rejected
  // grant goes on to the deferred sign-out. Blocks on the provider.
  std::expected<account::FreshAccessToken, domain::feedback::FeedbackFailure> feedback_access_token(
      const vault::VaultOwner& owner);

 private:
  explicit AccountWorkspace(WorkspaceParts parts) : parts_(std::move(parts)) {}
  friend class WorkspaceSignInAdmission;

  template <class T>
  Result<T> owned_operation(std::function<Result<T>(AccountWorkspace&)> operation);

  Result<AccountStatus> start_sign_in_owned(account::SignInIntent intent);
  Result<AccountStatus> sign_out_owned();
  Result<WorkspaceOpening> open_workspace_owned();
  Result<AccountStatus> lock_and_sign_out(vault::Vault::WriteGuard& guard, bool publish);
  // A sign-out refused after its drain: the open workspace takes commands again and the work the
  // drain paused goes on.
  void resume_after_refused_close();
  Status finish_pending_sign_out_before_sign_in();

  Result<std::shared_ptr<BoundWorkspaceSecurity>> ensure_security(const vault::VaultOwner& owner);
  Status initialize_security_material(const vault::VaultOwner& owner, const SecurityMaterial& material);
  Status reconcile_pending_sign_in(const vault::VaultOwner& owner, app_lock::PendingLifecycleStore& lifecycle);
  // The staged unlock; the caller holds the operation lock.
  app_lock::LockResult security_unlock_under_transition(const vault::VaultOwner& owner, std::int64_t at_ms,
                                                        const std::optional<domain::app_lock::FailureBatch>& pending,
                                                        bool lock_off);
  std::shared_ptr<app_lock::AppLockService> make_app_lock(const vault::VaultOwner& owner,
                                                          const SecurityMaterial& material);
  void install_app_lock(const std::shared_ptr<app_lock::AppLockService>& service);
  void clear_app_lock();
  Status require_owner(const vault::VaultOwner& owner, bool full);
  Result<std::optional<WorkspaceError>> pending_sign_out_error();
  void set_pending_sign_out(std::optional<std::string> message);
  std::optional<std::string> account_display_name();
  void announce_idle();
  // Fails when a rejected grant's sign-out could not be deferred.
  Status apply_refresh_result(const account::AccountResult<account::RefreshOutcome>& outcome);
  // One cleanup per workspace: a newer ticket is handed to the one that runs.
  Status deferred_sign_out(account::RevocationTicket ticket);
  void sync_profile_name(const std::string& name);
  void sign_out_when_safe(account::RevocationTicket ticket);
  // Stops every private work in order; the first error is the answer. Refused, with nothing
  // touched, while a recording is in progress.
  Status drain_private_resources();
  // The drain on behalf of a sign-in, a sign-out or the opening: a drain that failed after it
  // closed the vault for access starts the vault-failure cleanup.
  Status drain_before_account_close();
  // Once per failure: drains and closes the vault on a thread of the workspace.
  void schedule_vault_failure_cleanup();
  // The lock itself; the caller holds the operation lock.
  app_lock::LockResult security_lock_under_transition(const vault::VaultOwner& owner, std::int64_t at_ms);
  // Closes the vault at the security boundary, recording `locked` at `lock_ms` first when given
  // and the vault is still open.
  Status close_private_vault(std::optional<std::int64_t> lock_ms, bool drained_cleanly);
  void close_vault_again(vault::Vault::WriteGuard* guard);

  WorkspaceParts parts_;
  std::mutex account_lock_;
  std::mutex operation_lock_;
  std::mutex bound_mutex_;
  std::shared_ptr<BoundWorkspaceSecurity> bound_;
  std::mutex pending_error_mutex_;
  std::optional<std::string> pending_sign_out_error_;
  std::atomic<bool> refresh_scheduled_{false};
  std::atomic<bool> sign_out_pending_{false};
  std::atomic<bool> drained_{true};
  std::atomic<bool> vault_failure_{false};
  std::mutex wake_mutex_;
  std::condition_variable woken_;
  std::uint64_t wake_generation_ = 0;
  // The revocation cleanup slot: the ticket the running cleanup acts on, while one runs.
  std::mutex cleanup_mutex_;
  std::optional<account::RevocationTicket> cleanup_ticket_;
  // The operations' own threads, the refresh, a deferred sign-out and a failure's clean-up.
  std::shared_ptr<core::tasks::WorkGroup> work_ = core::tasks::WorkGroup::create();
};

}  // namespace talvorin::security::account_workspace
