// AccountWorkspace: binds the computer's one workspace (the vault) to the account that owns
// it and runs every security transition: opening for the owner, the staged unlock, sign-in
// admission under the first-owner rule, sign-out with its seal, and refresh results. The app
// lock service of the bound owner is installed into the shared holder when the owner is bound
// and cleared before the binding changes; the workspace opens by itself only when that lock
// is off.
//
// Every way the workspace closes runs as a row of `kTransitions` (transitions.hpp) through one
// runner. Lock order: the account lock, then the operation lock, then the account manager's
// locks, then the vault's access gate; which member each lock guards is said where the members
// are declared. The other mutexes are leaves, never held across a wait. Public methods may be
// called from any thread and block.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/base/thread_annotations.hpp"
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
#include "security/account_workspace/transitions.hpp"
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
  // One later step of the drain; dictation and voice setup are also released on their own.
  virtual Status drain_step(DrainStep step) = 0;
  // After a vault failure: a pending start cancelled, the recording stopped where its saved audio
  // ends (its live audio abandoned, its worker and microphone released) and the vault closed for
  // access.
  virtual Status abort_recording() = 0;
  // A sign-out about to seal: the knowledge index paused and the tokenizers emptied.
  virtual void pause_indexing() = 0;
  // One release of a secured sign-out (see `kReleaseSteps`); the last empties the job table.
  virtual Status release_step(ReleaseStep step) = 0;
  // After an unlock, or a close refused after its drain: resumes what the drain paused.
  virtual void resume() = 0;
  // After a restore replaced the workspace: the jobs of the old one's sessions that the drain
  // paused are cancelled, so the unlock that follows resumes none of it over the restored records.
  virtual void cancel_paused_sessions() = 0;
  // True as a confirmed restore begins to stop the work, false once it has ended: what it stops
  // says that a restore runs.
  virtual void restore_running(bool /*running*/) {}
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

// A confirmed restore as the workspace runs it: `check` refuses, before any work stops, a backup
// verified under another state of the workspace or made for another owner; `commit` is the
// cut-over over the locked vault, holding the workspace exclusively, from the key and the
// activity-log head the workspace had.
struct RestoreCutover {
  struct Failure {
    WorkspaceError error;
    // The cut-over rolled back and the previous workspace is in place again.
    bool previous_ready = false;
  };
  std::function<Status(const vault::VaultOwner&)> check;
  std::function<std::expected<void, Failure>(const vault::VaultOwner&, const SecurityMaterial&, vault::VaultKey,
                                             const domain::audit::AuditHead&)>
      commit;
};

// One run of a row of `kTransitions`: what the caller gives it and what its steps hand on.
struct TransitionRun {
  explicit TransitionRun(Transition t) : transition(t) {}
  Transition transition;
  // The lock's owner, or the bound owner a restore runs for.
  std::optional<vault::VaultOwner> owner;
  std::optional<std::int64_t> lock_ms;              // a lock records `locked` at this time
  std::optional<account::RevocationTicket> ticket;  // the rejection a deferred sign-out acts on
  bool publish = true;                              // a sign-out announces the idle phase
  const RestoreCutover* restore = nullptr;
  std::shared_ptr<BoundWorkspaceSecurity> bound;
  std::optional<vault::Vault::WriteGuard> guard;
  std::optional<std::pair<vault::VaultKey, domain::audit::AuditHead>> material;
  std::optional<WorkspaceError> rolled_back;
  std::optional<AccountStatus> status;
  // Kept by the runner.
  std::optional<WorkspaceError> kept;
  bool was_open = false;  // the vault took commands when the drain began
  bool drained = false;   // the drain went past its recording check
  bool indexing_paused = false;
  bool app_lock_cleared = false;
  bool refused_by_recording = false;
  bool cleanup_scheduled = false;
  // Past this point the transition is not undone: the vault closed, the sign-out sealed, the
  // vault locked for a cut-over.
  bool committed = false;
};

// How a row ended: every step done (or a step found nothing left to do), held back until the work
// it waits for is done (the deferred sign-out), or stopped by a step's error. A failure that was
// kept while the rest ran is beside the end.
struct TransitionOutcome {
  enum class End { Finished, Waiting, Failed };
  End end = End::Finished;
  std::optional<WorkspaceError> error;
  std::optional<Step> failed_at;
  std::optional<WorkspaceError> kept;
  bool refused_by_recording = false;
};
// What one step tells the runner: go on, the row has nothing more to do, or wait.
enum class StepEnd { Next, Finished, Waiting };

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
  // Checks the backup for the bound owner, stops the private work, locks the vault and runs the
  // cut-over, then opens the workspace again (restored, or the previous one after a roll-back,
  // whose sentence is then the answer). A drain that cannot stop the work leaves the workspace as
  // it was. After a restore that finished, the old workspace's paused sessions' jobs are
  // cancelled before the reopening. Any other failure leaves the workspace locked.
  Status restore_workspace(RestoreCutover cutover);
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
  // True while a rejected grant's sign-out waits or runs.
  bool deferred_sign_out_pending();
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

  // ---- The transitions (transitions.cpp) ----
  // Runs `run`'s row in order under the row's locks, but for those the caller already holds.
  TransitionOutcome run_transition(TransitionRun& run, RowLocks held = {});
  TransitionOutcome run_steps(const TransitionRow& row, TransitionRun& run);
  Result<StepEnd> run_step(Step step, TransitionRun& run);
  // A transition that ends before it committed: the app lock it uninstalled is installed again,
  // and, unless a vault-failure cleanup was scheduled, an open workspace its drain closed for
  // access takes commands again, its work resumed.
  void put_back(TransitionRun& run);
  WorkspaceError recording_refusal(Transition transition) const;
  Result<StepEnd> check_restore(TransitionRun& run);
  Result<StepEnd> lock_for_restore(TransitionRun& run);
  Result<StepEnd> cut_over(TransitionRun& run);
  Result<StepEnd> reopen_after_restore(TransitionRun& run);
  Result<StepEnd> still_revoked(TransitionRun& run);
  Result<StepEnd> sign_out_step(TransitionRun& run);
  // Stops every private work in order; the first error is the answer. Refused, with nothing
  // touched, while a recording is in progress (`run.drained` stays false then).
  Status drain_private_resources(TransitionRun* run = nullptr);
  // Closes the vault at the security boundary, recording `locked` at `lock_ms` first when given
  // and the vault is still open.
  Status close_private_vault(std::optional<std::int64_t> lock_ms, bool drained_cleanly);
  // Once per failure: the vault-failure row runs on a thread of the workspace.
  void schedule_vault_failure_cleanup();
  // The lock itself; the caller holds the operation lock.
  app_lock::LockResult security_lock_under_transition(const vault::VaultOwner& owner, std::int64_t at_ms);
  // The sealed part of every sign-out, under the vault's write gate: the refusals, the seal, the
  // vault lock and the journal, then the releases, the account and the seal's removal.
  Result<AccountStatus> lock_and_sign_out(TransitionRun& run);
  Status release_for_sign_out();
  // A close refused after its drain: the open workspace takes commands again and the work the
  // drain paused goes on.
  void resume_after_refused_close();
  Status restore_bound_security();
  // One pass of the deferred sign-out, and the loop that waits between passes.
  TransitionOutcome::End deferred_pass(account::RevocationTicket ticket);
  void sign_out_when_safe(account::RevocationTicket ticket);

  Result<std::shared_ptr<BoundWorkspaceSecurity>> ensure_security(const vault::VaultOwner& owner);
  Status initialize_security_material(const vault::VaultOwner& owner, const SecurityMaterial& material);
  // A reservation that found the journal full: the device owner authenticates, the journal goes
  // into the activity log of the vault opened for it, and the vault is locked again.
  Status flush_full_journal(const vault::VaultOwner& owner, const SecurityMaterial& material);
  Status reconcile_pending_sign_in(const vault::VaultOwner& owner, app_lock::PendingLifecycleStore& lifecycle);
  // The staged unlock; the caller holds the operation lock.
  app_lock::LockResult security_unlock_under_transition(const vault::VaultOwner& owner, std::int64_t at_ms,
                                                        const std::optional<domain::app_lock::FailureBatch>& pending,
                                                        bool lock_off);
  std::shared_ptr<app_lock::AppLockService> make_app_lock(const vault::VaultOwner& owner,
                                                          const SecurityMaterial& material);
  // Publishes a new app lock for `owner` and binds it with `material`; refused (busy) while
  // another app lock is published.
  Result<std::shared_ptr<BoundWorkspaceSecurity>> install_security(const vault::VaultOwner& owner,
                                                                   std::shared_ptr<SecurityMaterial> material);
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
  void close_vault_again(vault::Vault::WriteGuard* guard);

  // Set at construction and never changed; each part guards itself.
  WorkspaceParts parts_;
  // The operations' own threads, the refresh, a deferred sign-out and a failure's cleanup.
  std::shared_ptr<core::tasks::WorkGroup> work_ = core::tasks::WorkGroup::create();

  // The account lock guards no member of its own: held for a whole account operation (opening,
  // sign-in, sign-out, a refresh result, a pass of the deferred sign-out, a restore, a vault
  // failure's cleanup), it keeps the account, the sign-out seal, the bound owner and the app lock
  // holder from changing under it. Taken before the operation lock.
  std::mutex account_lock_;
  // The operation lock likewise: held for a whole security transition (a lock, an unlock, a
  // restore's cut-over and reopening, a vault failure's cleanup), it keeps the vault's connection
  // from opening or closing under it. Taken after the account lock, before the account manager's
  // locks and the vault's access gate.
  std::mutex operation_lock_;

  // Written under the operation lock (a lock, an unlock, a cleanup) or the account lock (a
  // sign-out, a restore); read anywhere.
  std::atomic<bool> drained_{true};  // the private work stopped and not resumed by an unlock
  // Set by whoever schedules a vault failure's cleanup (compare-and-set, any thread), cleared by
  // the cleanup once it let go of both locks; while set, unlock answers busy.
  std::atomic<bool> vault_failure_{false};
  // Set by a refresh result under the account lock, cleared by a finished sign-out under it.
  std::atomic<bool> sign_out_pending_{false};
  std::atomic<bool> refresh_scheduled_{false};  // swapped once, by the first bootstrap

  // bound_mutex_ guards the binding; a leaf, held only for a copy or a swap.
  core::base::Mutex bound_mutex_;
  std::shared_ptr<BoundWorkspaceSecurity> bound_ GUARDED_BY(bound_mutex_);

  // pending_error_mutex_ guards the message of a sign-out that could not finish; a leaf.
  core::base::Mutex pending_error_mutex_;
  std::optional<std::string> pending_sign_out_error_ GUARDED_BY(pending_error_mutex_);

  // cleanup_mutex_ guards the revocation cleanup slot: the ticket the running deferred sign-out
  // acts on, while one runs. A leaf.
  core::base::Mutex cleanup_mutex_;
  std::optional<account::RevocationTicket> cleanup_ticket_ GUARDED_BY(cleanup_mutex_);

  // wake_mutex_ guards the wake-up count a deferred sign-out waits on; `woken_` is signalled
  // after it changes. A leaf, never held while a transition runs.
  std::mutex wake_mutex_;
  std::condition_variable woken_;
  std::uint64_t wake_generation_ = 0;
};

}  // namespace talvorin::security::account_workspace
