/*
 * Takes one account's workspace through sign-in, opening, unlock and sign-out. Sign-in reserves an
 * activity record before the session is saved, then binds the owner's security material and app
 * lock. Unlock opens the vault and moves the waiting journal into the activity log; sign-out
 * writes the seal, locks the vault, releases the services and removes the seal near the end.
 * Longer operations run on a work group that holds the workspace alive, and owner checks are
 * repeated after waits, because the account may change meanwhile. State that several threads touch
 * sits behind small mutexes or atomics.
 */
#include "security/account_workspace/account_workspace.hpp"

#include <chrono>
#include <future>
#include <thread>

#include "domain/errors/sign_in_error.hpp"
#include "domain/errors/workspace_storage_error.hpp"
#include "security/account/crash_point.hpp"
#include "security/account_workspace/account_lock_lifecycle.hpp"
#include "security/account_workspace/workspace_support.hpp"
#include "security/app_lock/app_lock_service.hpp"
#include "security/app_lock/service_error.hpp"
#include "vault/audit/activity_log.hpp"
#include "vault/audit/deferred_audit.hpp"
#include "vault/audit/keychain_audit_anchor_store.hpp"
#include "vault/audited_write.hpp"
#include "vault/workspace/settings.hpp"
#include "platform/log/log.hpp"

namespace talvorin::security::account_workspace {
namespace {

using account::AccountErrorKind;
using app_lock::LifecycleStoreError;
using app_lock::LockServiceError;

using detail::kCouldNotFinish;
using detail::kSignOutFirst;
using detail::kSignOutNeedsToFinish;
using detail::lock_error;
using detail::security_line;
using detail::unavailable;
using detail::unix_ms;

// Gives the log a fixed word for each state. A value outside the enumeration falls through the
// switch and is logged as "Error".
platform::log::Token state_name(vault::VaultStateKind kind) {
  switch (kind) {
    case vault::VaultStateKind::Ready:
      return "Ready";
    case vault::VaultStateKind::Locked:
      return "Locked";
    case vault::VaultStateKind::KeyMissing:
      return "KeyMissing";
    case vault::VaultStateKind::Unreadable:
      return "Unreadable";
    case vault::VaultStateKind::SchemaMismatch:
      return "SchemaMismatch";
    case vault::VaultStateKind::Error:
      return "Error";
  }
  return "Error";
}

WorkspaceError security_records_error() { return WorkspaceError::vault_locked(std::string(kSecurityRecords)); }

// The sign-in security line, then the security-records error.
WorkspaceError activity_failure(platform::log::Token stage, WorkspaceErrorCode code = WorkspaceErrorCode::VaultLocked) {
  // Stage and code go to the log only; the caller's sentence is the same whichever stage failed.
  platform::log::error("sign_in_security_failed stage={} code={}", stage, code);
  return security_records_error();
}

// A test build's anchor store refuses to move the anchor while the failure point "audit_anchor" is
// armed, so a test can make an audited write fail the way a keyring that stops answering does.
class TestFailingAnchorStore final : public domain::audit::AuditAnchorStore {
 public:
  explicit TestFailingAnchorStore(std::shared_ptr<domain::audit::AuditAnchorStore> inner) : inner_(std::move(inner)) {}
  std::expected<std::optional<domain::audit::AuditAnchor>, domain::audit::AuditAnchorError> load() override {
    return inner_->load();
  }
  std::expected<void, domain::audit::AuditAnchorError> compare_and_store(
      const std::optional<domain::audit::AuditAnchor>& expected, const domain::audit::AuditAnchor& next) override {
    // Only moving the anchor is refused. Loading still passes through, so the failure shows up at
    // a write and not at a read.
    if (account::failure_point("audit_anchor")) return std::unexpected(domain::audit::AuditAnchorError::Unavailable);
    return inner_->compare_and_store(expected, next);
  }

 private:
  std::shared_ptr<domain::audit::AuditAnchorStore> inner_;
};

// Holds the app lock's reservation until `commit` uses it up. Dropping the object uncommitted
// drops the inner reservation with it.
class WorkspaceSignInReservation final : public account::SignInReservation {
 public:
  explicit WorkspaceSignInReservation(app_lock::ReservedSignIn reserved) : reserved_(std::move(reserved)) {}
  // May be called only before `commit`, which empties the optional this dereferences.
  domain::audit::PendingSignInReceipt receipt() const override { return reserved_->receipt(); }
  account::AccountResult<void> commit() override {
    if (!reserved_) return account::fail(AccountErrorKind::SignInActivityIncomplete);
    auto committed = std::move(*reserved_).commit();
    // Emptied on success and failure alike, so a second `commit` answers that the activity is
    // incomplete instead of using a spent reservation.
    reserved_.reset();
    if (!committed) return account::fail(AccountErrorKind::SignInActivityIncomplete);
    return {};
  }

 private:
  std::optional<app_lock::ReservedSignIn> reserved_;
};

}  // namespace

// Lets the account service ask for a reservation in the middle of a sign-in. It holds the
// workspace weakly, so keeping an admission does not keep a closed workspace alive.
class WorkspaceSignInAdmission final : public account::SignInAdmission {
 public:
  explicit WorkspaceSignInAdmission(std::weak_ptr<AccountWorkspace> workspace) : workspace_(std::move(workspace)) {}

  account::AccountResult<std::unique_ptr<account::SignInReservation>> reserve(std::string_view issuer,
                                                                              std::string_view subject) override {
    auto workspace = workspace_.lock();
    if (!workspace) return account::fail(AccountErrorKind::WorkerUnavailable);
    // The owner is built from issuer and subject, so an issuer other than the configured one is
    // turned away before any security record is touched.
    if (issuer != workspace->account()->config().issuer()) return account::fail(AccountErrorKind::InvalidSession);
    auto owner = vault::VaultOwner::create(issuer, subject);
    if (!owner) return account::fail(AccountErrorKind::InvalidSession);
    // Held until the reservation is made: `reserve_sign_in` needs a closed vault and may open it
    // briefly to empty a full journal, and nobody else may use it during that time.
    auto guard = workspace->vault()->exclusive_access_blocking();
    auto reserved = workspace->reserve_sign_in(*owner);
    if (!reserved) {
      // The user can cancel the authentication that emptying a full journal asks for. That is kept
      // apart, so the page says "cancelled" and not that the security records failed.
      if (reserved.error().code() == WorkspaceErrorCode::Cancelled) return account::fail(AccountErrorKind::Cancelled);
      return account::fail(AccountErrorKind::SignInSecurityUnavailable);
    }
    return std::unique_ptr<account::SignInReservation>(new WorkspaceSignInReservation(std::move(*reserved)));
  }

 private:
  std::weak_ptr<AccountWorkspace> workspace_;
};

// Turns an account failure into the sentence the page shows. Every kind becomes a validation
// error, so a caller that has to act on the kind must look at it before calling this. `host` is
// used only in the sentence for an unreachable provider.
WorkspaceError account_error(const AccountError& error, std::string_view host) {
  const auto sentence = [&]() -> std::string {
    switch (error.kind) {
      case AccountErrorKind::Cancelled:
        return "Sign-in was cancelled. Nothing on this computer changed.";
      case AccountErrorKind::BrowserCancelled:
        return "Sign-in was cancelled in the browser. Nothing on this computer changed.";
      case AccountErrorKind::TimedOut:
        return "Sign-in timed out. Try again when you're ready.";
      case AccountErrorKind::Unreachable:
        return "Talvorin can't reach " + std::string(host) + ". Check your internet connection and try again.";
      case AccountErrorKind::BrowserUnavailable:
        return "Talvorin couldn't open your browser. Copy the sign-in address shown here and open it in any browser.";
      case AccountErrorKind::StoreUnavailable:
        return "Talvorin couldn't read or save your account in the system keyring. Open Talvorin again and retry.";
      case AccountErrorKind::StoreLocked:
        return "Unlock your login keyring (Passwords and Keys), then select Try again.";
      case AccountErrorKind::SignInSecurityUnavailable:
        return "Talvorin couldn't verify this workspace's security records. The workspace remains locked.";
      case AccountErrorKind::SignInActivityIncomplete:
        return "Your account sign-in was saved, but its activity record could not be verified. The workspace "
               "stays locked. Open Talvorin again to retry.";
      case AccountErrorKind::RevocationPersistenceFailed:
        return "Talvorin couldn't save the account sign-out state. Unlock the system keyring and try again.";
      case AccountErrorKind::Busy:
        return "Wait for the account operation to finish, then try again.";
      case AccountErrorKind::AlreadySignedIn:
        return std::string(kSignOutFirst);
      // These kinds tell the user nothing they could act on, so they share one general sentence,
      // which also serves a value outside the enumeration.
      case AccountErrorKind::InvalidSession:
      case AccountErrorKind::InvalidConfiguration:
      case AccountErrorKind::ListenerUnavailable:
      case AccountErrorKind::WorkerUnavailable:
        return "Sign-in couldn't be confirmed. Try again.";
    }
    return "Sign-in couldn't be confirmed. Try again.";
  }();
  return WorkspaceError::validation(sentence);
}

// Makes the stores of one owner's workspace: journal, audit anchor and lock credential. All of
// them get the same keychain and the same identity, which is derived from the bundle identifier
// and the owner, so different owners' records are kept under different identities.
Result<std::shared_ptr<SecurityMaterial>> NativeWorkspaceSecurityFactory::create(const vault::VaultOwner& owner) {
  auto identity = TRY(vault::SecurityIdentity::for_owner(bundle_identifier_, owner));
  if (!keychain_) {
    return std::unexpected(WorkspaceError::vault_locked(
        "The activity log anchor is unavailable. Unlock the system credential store and try again."));
  }
  std::shared_ptr<domain::audit::AuditAnchorStore> anchors =
      std::make_shared<vault::audit::KeychainAuditAnchorStore>(keychain_, identity);
  if constexpr (account::build::kEnvironmentOverrides) anchors = std::make_shared<TestFailingAnchorStore>(anchors);
  return std::make_shared<SecurityMaterial>(
      SecurityMaterial{identity, std::make_shared<app_lock::PendingLifecycleStore>(keychain_, identity), anchors,
                       std::make_shared<vault::app_lock::KeychainCredentialStore>(keychain_, identity)});
}

// The failure handler is attached after construction because its weak pointer can only come from a
// finished shared owner.
std::shared_ptr<AccountWorkspace> AccountWorkspace::create(WorkspaceParts parts) {
  std::shared_ptr<AccountWorkspace> workspace(new AccountWorkspace(std::move(parts)));
  // A failed audited write locks the workspace; the handler must not keep it alive.
  auto handler = std::make_shared<std::function<void()>>([weak = std::weak_ptr<AccountWorkspace>(workspace)] {
    if (auto self = weak.lock()) self->schedule_vault_failure_cleanup();
  });
  workspace->parts_.vault->attach_audit_failure_handler(std::move(handler));
  return workspace;
}

template <class T>
Result<T> AccountWorkspace::owned_operation(std::function<Result<T>(AccountWorkspace&)> operation) {
  // The job owns a share of the promise and of the workspace, so both live until the answer is
  // set.
  auto promise = std::make_shared<std::promise<Result<T>>>();
  auto future = promise->get_future();
  const bool started = work_->start([self = shared_from_this(), operation = std::move(operation), promise]() {
    try {
      promise->set_value(operation(*self));
    } catch (...) {
      // An exception must become an answer here, since the caller is blocked on the future and
      // expects a result from it.
      promise->set_value(std::unexpected(WorkspaceError::internal(std::string(kStoppedUnexpectedly))));
    }
  });
  // When the group takes no more work nothing will ever set the promise, and this frame still
  // holds it, so waiting on the future would never end.
  if (!started) return std::unexpected(WorkspaceError::internal(std::string(kStoppedUnexpectedly)));
  return future.get();
}

void AccountWorkspace::announce_idle() {
  if (parts_.sign_in_phase) parts_.sign_in_phase(SignInPhase::Idle);
}

// Passing no message clears the outstanding sign-out; any message makes `pending_sign_out_error`
// report it from then on.
void AccountWorkspace::set_pending_sign_out(std::optional<std::string> message) {
  core::base::MutexLock lock(pending_error_mutex_);
  pending_sign_out_error_ = std::move(message);
}

// Two layers of answer: the outer error means the marker could not be read, while the inner value
// says that a sign-out is outstanding and why. Callers unwrap the first with TRY and test the
// second. The message in memory comes first because it names the actual cause; the marker only
// shows that some sign-out did not finish.
Result<std::optional<WorkspaceError>> AccountWorkspace::pending_sign_out_error() {
  {
    core::base::MutexLock lock(pending_error_mutex_);
    if (pending_sign_out_error_) {
      return std::optional<WorkspaceError>(WorkspaceError::vault_locked(*pending_sign_out_error_));
    }
  }
  // `apply_refresh_result` raises this flag before it writes the marker for a rejected grant. The
  // marker is then this run's own note and not a leftover, and a deferred sign-out is to follow,
  // so nothing is reported yet.
  if (sign_out_pending_.load(std::memory_order_acquire)) return std::optional<WorkspaceError>();
  const bool marked = TRY(parts_.seal->pending());
  if (marked) return std::optional<WorkspaceError>(WorkspaceError::vault_locked(std::string(kSignOutNeedsToFinish)));
  return std::optional<WorkspaceError>();
}

// An empty value means that there is no account service or that nobody is signed in; an error
// means that the account could not be read. `require_owner` refuses both, while the opening asks
// for a sign-in only in the first case.
Result<std::optional<vault::VaultOwner>> AccountWorkspace::signed_in_owner() {
  if (!parts_.account) return std::optional<vault::VaultOwner>();
  auto subject = parts_.account->subject();
  if (!subject) return std::unexpected(account_error(subject.error(), parts_.account->issuer_host()));
  if (!*subject) return std::optional<vault::VaultOwner>();
  auto owner = TRY(vault::VaultOwner::create(parts_.account->config().issuer(), **subject));
  return std::optional<vault::VaultOwner>(std::move(owner));
}

// An empty name counts as none, so that the callers never replace the workspace's profile name
// with nothing.
std::optional<std::string> AccountWorkspace::account_display_name() {
  if (!parts_.account) return std::nullopt;
  auto status = parts_.account->status();
  if (!status || status->kind != AccountStatus::Kind::SignedIn || status->name.empty()) return std::nullopt;
  return status->name;
}

bool AccountWorkspace::security_is_locked() {
  // While the vault failure flag is up the answer is false even with the vault closed, so
  // `lock_and_sign_out` does not announce an ordinary lock then.
  if (vault_failure_.load(std::memory_order_acquire)) return false;
  return parts_.vault->is_cryptographically_closed();
}

void AccountWorkspace::wake() {
  {
    std::lock_guard lock(wake_mutex_);
    // Raised under the mutex before the notification, so a waiter that compares the generation
    // under the same mutex cannot miss a wake between its check and its sleep.
    ++wake_generation_;
  }
  woken_.notify_all();
}

void AccountWorkspace::close() {
  // New work is refused first and the wait comes last. In between, sleepers are woken and the
  // account service is closed, since a job still blocked on either would hold up the wait.
  work_->close();
  // A deferred sign-out looks again and sees the group closed.
  wake();
  if (parts_.account) parts_.account->close();
  work_->wait();
}

// ---- Status and the small page operations ----

Result<AccountStatus> AccountWorkspace::status() {
  if (!parts_.account) return AccountStatus::unavailable();
  // An outstanding sign-out hides the account's status: the page gets the reason as an error, even
  // if the account service would still report a signed-in user.
  if (auto pending = TRY(pending_sign_out_error())) return std::unexpected(*pending);
  auto status = parts_.account->status();
  if (!status) return std::unexpected(account_error(status.error(), parts_.account->issuer_host()));
  return *status;
}

Result<AccountStatus> AccountWorkspace::cancel_sign_in() {
  // Runs on the caller's thread and takes no account lock. A sign-in in progress holds that lock
  // until it ends, so a cancel that waited for it would come too late to cancel anything.
  if (!parts_.account) return AccountStatus::unavailable();
  parts_.account->cancel_sign_in();
  auto status = parts_.account->status();
  if (!status) return std::unexpected(account_error(status.error(), parts_.account->issuer_host()));
  announce_idle();
  return *status;
}

Status AccountWorkspace::reopen_sign_in_page() {
  if (!parts_.account) return domain::fail(domain::SignInError::NoSignInService);
  auto opened = parts_.account->reopen_sign_in_page();
  if (!opened) return std::unexpected(account_error(opened.error(), parts_.account->issuer_host()));
  return {};
}

// ---- Security binding ----

Result<std::shared_ptr<BoundWorkspaceSecurity>> AccountWorkspace::bound_security() {
  // The caller gets a share of the binding, so its material and app lock stay valid even if a
  // sign-out resets `bound_` right afterwards.
  core::base::MutexLock lock(bound_mutex_);
  if (!bound_)
    return std::unexpected(WorkspaceError::vault_locked("Open the account before unlocking this workspace."));
  return bound_;
}

// The gate that owner-bound work passes, often more than once around a wait. Without `full` it
// asks only that this owner is the one signed in, which is all that can hold before a binding
// exists. With `full` it also refuses a waiting revocation, an outstanding sign-out, and a missing
// or foreign binding. All refusals look the same to the caller, and a state that cannot be read is
// refused like a wrong one.
Status AccountWorkspace::require_owner(const vault::VaultOwner& owner, bool full) {
  auto signed_in = signed_in_owner();
  if (!signed_in || !*signed_in || !(**signed_in == owner)) return std::unexpected(unavailable());
  if (!full) return {};
  auto ticket = parts_.account->pending_revocation();
  // Two cases in one test: the ticket could not be read, or there is one, meaning that the
  // provider has revoked the grant.
  if (!ticket || *ticket) return std::unexpected(unavailable());
  auto pending = pending_sign_out_error();
  if (!pending || *pending) return std::unexpected(unavailable());
  auto bound = bound_security();
  if (!bound || !((*bound)->owner == owner)) return std::unexpected(unavailable());
  // The app lock that admitted the caller must be this binding's own, still published.
  if (parts_.locks) {
    auto installed = parts_.locks->installed();
    // An empty holder is refused as well, so a binding made without an app lock does not pass here
    // while a lock holder is in use.
    if (!installed || installed != (*bound)->app_lock) return std::unexpected(unavailable());
  }
  return {};
}

// Names the owner a message would be sent for. Whether the vault is open is not asked here;
// `feedback_access_token` checks that.
Result<vault::VaultOwner> AccountWorkspace::feedback_owner() {
  auto bound = TRY(bound_security());
  // The binding's own app lock must be the one installed, not just any.
  if (parts_.locks && (!bound->app_lock || parts_.locks->installed() != bound->app_lock)) {
    return std::unexpected(WorkspaceError::vault_locked("Unlock Talvorin before sending a message."));
  }
  return bound->owner;
}

// Fetches a fresh access token for sending feedback and checks admission on both sides of the
// fetch, because a sign-out or a lock can happen while the provider is being asked. Rejections
// found on the way are handed to `apply_refresh_result`, as after any other refresh.
std::expected<account::FreshAccessToken, domain::feedback::FeedbackFailure> AccountWorkspace::feedback_access_token(
    const vault::VaultOwner& owner) {
  using domain::feedback::FeedbackFailure;
  using domain::feedback::FeedbackFailureCode;
  const auto failure = [](FeedbackFailureCode code) { return std::unexpected(FeedbackFailure{code, 0}); };
  // Admitted: the signed-in owner, bound, with the workspace open.
  const auto admitted = [&] {
    if (!require_owner(owner, false) || !parts_.vault->ready()) return false;
    auto bound = bound_security();
    return bound && (*bound)->owner == owner;
  };
  if (!admitted()) return failure(FeedbackFailureCode::SignInRequired);
  // Runs with no vault access held, so a slow provider does not keep a lock or a sign-out waiting
  // for the vault.
  auto answer = parts_.account->fresh_access_token();
  if (!answer) {
    const auto& error = answer.error();
    switch (error.kind) {
      case AccountErrorKind::Cancelled:
      case AccountErrorKind::InvalidSession:
        return failure(FeedbackFailureCode::SignInRequired);
      case AccountErrorKind::TimedOut:
      case AccountErrorKind::Unreachable:
        return failure(FeedbackFailureCode::Offline);
      case AccountErrorKind::RevocationPersistenceFailed:
        // The provider rejected the grant but the store could not save that. The result is applied
        // here as well, so that the seal records it and the deferred sign-out starts; the user is
        // then asked to sign in.
        if (!apply_refresh_result(std::unexpected(error))) return failure(FeedbackFailureCode::Unavailable);
        return failure(FeedbackFailureCode::SignInRequired);
      default:
        return failure(FeedbackFailureCode::Unavailable);
    }
  }
  if (answer->kind == account::AccessTokenOutcome::Kind::Revoked) {
    // Passing the ticket on starts the deferred sign-out. "Unavailable" is answered only if that
    // could not be arranged.
    if (!apply_refresh_result(
            account::RefreshOutcome{account::RefreshOutcome::Kind::Revoked, std::nullopt, answer->ticket})) {
      return failure(FeedbackFailureCode::Unavailable);
    }
    return failure(FeedbackFailureCode::SignInRequired);
  }
  if (answer->kind != account::AccessTokenOutcome::Kind::Token || !answer->token) {
    return failure(FeedbackFailureCode::SignInRequired);
  }
  account::FreshAccessToken token = std::move(*answer->token);
  // The owner may have signed out or the vault may have closed during the fetch; the token is then
  // cleared and not handed out.
  if (!admitted()) {
    token.clear();
    return failure(FeedbackFailureCode::SignInRequired);
  }
  // The profile name follows the account, as after any refresh.
  (void)apply_refresh_result(account::RefreshOutcome{account::RefreshOutcome::Kind::Refreshed, std::nullopt, 0});
  return token;
}

// Reads the owner's credential and journal, decides whether missing ones may be created, and
// installs the audit store last. A damaged or missing record must not pass for a first run,
// because a new empty journal would hide activity that was waiting in the old one. No earlier step
// changes the vault's audit store, so a refusal leaves it as it was.
Status AccountWorkspace::initialize_security_material(const vault::VaultOwner& owner,
                                                      const SecurityMaterial& material) {
  using vault::app_lock::CredentialStoreError;
  // The app lock's credential: another account's refuses, an unreadable item keeps the
  // workspace locked, a missing or damaged one goes on (the lock's repair, which needs the
  // account password, writes it again).
  bool credential_missing = false;
  // Set when the credential shows that the workspace has been in use: a lock is configured, or an
  // item exists but is damaged. A missing journal then cannot mean a first run.
  bool workspace_existing = false;
  if (material.credentials) {
    auto credential = material.credentials->load();
    if (credential) {
      // A credential with the lock off proves nothing, because first-time set-up writes exactly
      // that before it writes the journal. If it is interrupted between the two, the next run
      // finds "off" and no journal, asks the first-owner rule below, and can finish the set-up.
      workspace_existing = credential->method != domain::app_lock::AppLockMethod::Off;
    } else {
      switch (credential.error()) {
        case CredentialStoreError::DifferentAccount:
          return std::unexpected(vault::account_mismatch());
        case CredentialStoreError::Unavailable:
        case CredentialStoreError::Changed:
          return std::unexpected(activity_failure("credential_read"));
        case CredentialStoreError::Missing:
          credential_missing = true;
          break;
        case CredentialStoreError::Corrupt:
          workspace_existing = true;
          break;
      }
    }
  }
  auto journal = material.lifecycle->pending();
  bool journal_present = true;
  if (!journal) {
    if (journal.error() == LifecycleStoreError::DifferentAccount) return std::unexpected(vault::account_mismatch());
    // Only "missing" may lead to a new journal. Any other read failure stops here, since the
    // journal may well exist.
    if (journal.error() != LifecycleStoreError::Missing) return std::unexpected(activity_failure("lifecycle_read"));
    journal_present = false;
  }
  if (!credential_missing && !journal_present && workspace_existing)
    return std::unexpected(activity_failure("existing_workspace_missing_lifecycle"));
  if (credential_missing || !journal_present) {
    // The first-owner rule: new records only where no vault file, vault key or anchor exists.
    const bool fresh = TRY(parts_.vault->can_initialize_security([&]() -> Result<bool> {
      // An unreadable anchor is an error and not "no anchor"; otherwise a keyring that does not
      // answer would make an old workspace look new.
      auto anchor = material.anchors->load();
      if (!anchor) return std::unexpected(WorkspaceError::vault_locked("The activity log anchor is unavailable."));
      return anchor->has_value();
    }));
    if (fresh) {
      // `credential_missing` is set only after a load from this store, so the pointer is not null
      // here. The credential goes first, which the interrupted case above relies on.
      if (credential_missing && !material.credentials->initialize_disabled()) {
        return std::unexpected(security_records_error());
      }
      if (!journal_present && !material.lifecycle->initialize_empty()) return std::unexpected(security_records_error());
    } else if (!journal_present) {
      // The workspace has history but its journal is gone, so it stays locked. The opposite case,
      // a journal without a credential, goes on, and the app lock writes the credential again.
      return std::unexpected(activity_failure("existing_workspace_missing_lifecycle"));
    }
  }
  return parts_.vault->install_audit_store(owner, material.anchors);
}

// Finishes the record of a sign-in that saved its session but did not get to commit its activity.
// The receipt kept in the session is made sure of in the journal and only then removed from the
// session. If the process stops between the two steps, the session still has the receipt and the
// next call goes through both again.
Status AccountWorkspace::reconcile_pending_sign_in(const vault::VaultOwner& owner,
                                                   app_lock::PendingLifecycleStore& lifecycle) {
  if (!parts_.account) return {};
  auto stored = parts_.account->load();
  if (!stored) return std::unexpected(security_records_error());
  if (!*stored || !(*stored)->sign_in_receipt) return {};
  const account::StoredSession& session = **stored;
  auto session_owner = TRY(vault::VaultOwner::create(session.issuer, session.sub));
  // Another account's receipt must not enter this owner's journal.
  if (!(session_owner == owner)) return std::unexpected(vault::account_mismatch());
  if (!lifecycle.ensure_sign_in_receipt(*session.sign_in_receipt)) return std::unexpected(security_records_error());
  // The fingerprint names the very grant that was read above, so that a session replaced in the
  // meantime can be told from this one.
  if (!parts_.account->clear_sign_in_receipt(session.issuer, session.sub, *session.sign_in_receipt,
                                             session.grant_fingerprint())) {
    return std::unexpected(security_records_error());
  }
  return {};
}

// Returns the binding for the owner, making it if there is none. An existing binding for someone
// else is a mismatch and is never swapped here; it has to go through a sign-out first.
Result<std::shared_ptr<BoundWorkspaceSecurity>> AccountWorkspace::ensure_security(const vault::VaultOwner& owner) {
  if (auto bound = bound_security()) {
    if (!((*bound)->owner == owner)) return std::unexpected(vault::account_mismatch());
    TRY_VOID(reconcile_pending_sign_in(owner, *(*bound)->material->lifecycle));
    // A transition that lost the binding's app lock leaves a lock screen nothing can open: the
    // opening and the sign-in publish it again.
    if (!parts_.locks || parts_.locks->installed() == (*bound)->app_lock) return *bound;
    // The material is kept and only the app lock is made anew, so the journal, anchor and
    // credential stores remain the ones already checked.
    return install_security(owner, (*bound)->material);
  }
  auto guard = parts_.vault->exclusive_access_blocking();
  // Asked after the wait for exclusive access, and once more after the stores were read, because
  // the account can change during either.
  TRY_VOID(require_owner(owner, false));
  auto material = TRY(parts_.security->create(owner));
  TRY_VOID(initialize_security_material(owner, *material));
  TRY_VOID(require_owner(owner, false));
  TRY_VOID(reconcile_pending_sign_in(owner, *material->lifecycle));
  return install_security(owner, std::move(material));
}

// Builds a binding with its app lock, publishes the lock and then the binding. `bound_` is set
// last, so a refused lock leaves the earlier binding, or none, in place.
Result<std::shared_ptr<BoundWorkspaceSecurity>> AccountWorkspace::install_security(
    const vault::VaultOwner& owner, std::shared_ptr<SecurityMaterial> material) {
  auto binding = std::make_shared<BoundWorkspaceSecurity>(BoundWorkspaceSecurity{owner, std::move(material), {}});
  // The binding knows its own app lock before anyone can see it.
  binding->app_lock = make_app_lock(owner, *binding->material);
  // Another workspace's app lock is never replaced: the holder answers busy and nothing is bound.
  if (parts_.locks && binding->app_lock) {
    if (auto installed = parts_.locks->install(binding->app_lock); !installed) {
      return std::unexpected(app_lock::to_workspace_error(installed.error()));
    }
  }
  // Taken only for the assignment; the app lock is built and installed without the binding's mutex
  // held.
  core::base::MutexLock lock(bound_mutex_);
  bound_ = binding;
  return binding;
}

std::shared_ptr<app_lock::AppLockService> AccountWorkspace::make_app_lock(const vault::VaultOwner& owner,
                                                                          const SecurityMaterial& material) {
  // Without a lock holder or a credential store there is no app lock, and callers must expect
  // null. The lifecycle given to the service refers back weakly; a strong pointer would form a
  // ring from workspace to binding to service and back, and none of them would ever be freed.
  if (!parts_.locks || !material.credentials) return nullptr;
  return app_lock::AppLockService::create({material.credentials, parts_.authentication,
                                           std::make_shared<AccountLockLifecycle>(owner, weak_from_this()),
                                           parts_.lock_clock});
}

// Gives a restore a question it can ask again before it acts: is this still the same owner, bound
// with the same app lock, with no vault failure? The app lock is captured now and compared on each
// call, so a sign-out followed by a new sign-in of the same owner also ends the authority.
std::function<bool()> AccountWorkspace::restore_authority(const vault::VaultOwner& owner) {
  auto bound = bound_security();
  // With no binding there is nothing to compare with later, so the answer is no for good.
  if (!bound) return [] { return false; };
  auto authority = (*bound)->app_lock;
  return [weak = weak_from_this(), owner, authority] {
    auto self = weak.lock();
    if (!self || self->vault_failure_.load(std::memory_order_acquire)) return false;
    auto now = self->bound_security();
    if (!now || !((*now)->owner == owner) || (*now)->app_lock != authority) return false;
    // With a lock holder the captured lock must also be the one installed, and a null one never
    // passes. Without a holder the checks above are enough.
    return !self->parts_.locks || (authority && self->parts_.locks->installed() == authority);
  };
}

// The weaker question for a restore settled during a sign-in. The new owner is bound only after
// the sign-in, so there is no app lock of theirs to compare with yet; only a workspace that is
// gone or failing withdraws the authority.
std::function<bool()> AccountWorkspace::sign_in_restore_authority() {
  return [weak = weak_from_this()] {
    auto self = weak.lock();
    return self && !self->vault_failure_.load(std::memory_order_acquire);
  };
}

// Called with the vault's exclusive access held, which a running unlock may be waiting for: the
// old service is revoked, not waited for; its operation fails at its next check.
void AccountWorkspace::clear_app_lock() {
  if (parts_.locks) parts_.locks->revoke();
}

// The caller must hold the vault's exclusive access. The vault has to be cryptographically closed,
// so an account can never be admitted into a workspace that is still open. The material made here
// serves only the reservation; `ensure_security` binds the owner later.
Result<app_lock::ReservedSignIn> AccountWorkspace::reserve_sign_in(const vault::VaultOwner& owner) {
  if (!parts_.vault->is_cryptographically_closed()) return std::unexpected(security_records_error());
  auto material = parts_.security->create(owner);
  if (!material) {
    // Called for its log line alone: the original error is returned, so that its code reaches the
    // admission.
    activity_failure("create_material", material.error().code());
    return std::unexpected(material.error());
  }
  if (auto initialized = initialize_security_material(owner, **material); !initialized) {
    activity_failure("initialize_material", initialized.error().code());
    return std::unexpected(initialized.error());
  }
  std::int64_t at_ms = unix_ms();
  if (parts_.lock_clock) {
    auto now = parts_.lock_clock->unix_ms();
    // A lock clock that cannot be read fails the reservation and does not fall back to the system
    // time, so the record never mixes the two sources.
    if (!now) return std::unexpected(security_records_error());
    at_ms = static_cast<std::int64_t>(*now);
  }
  auto& lifecycle = *(*material)->lifecycle;
  auto reserved = lifecycle.reserve_sign_in(at_ms);
  if (reserved) return std::move(*reserved);
  // Only a full journal can be helped by flushing. One more attempt follows the flush, and if that
  // fails too, the sign-in is refused.
  if (reserved.error() != LifecycleStoreError::Full) return std::unexpected(security_records_error());
  // About thirty sign-ins and sign-outs without an unlock: the journal goes into the activity log
  // first, so the owner is never kept out by their own history.
  TRY_VOID(flush_full_journal(owner, **material));
  auto again = lifecycle.reserve_sign_in(at_ms);
  if (!again) return std::unexpected(security_records_error());
  return std::move(*again);
}

// Opens the vault just long enough to move the journal into the activity log, then closes and
// locks it again. Because this opens the vault during a sign-in, the user must authenticate first.
Status AccountWorkspace::flush_full_journal(const vault::VaultOwner& owner, const SecurityMaterial& material) {
  if (!parts_.authentication) return std::unexpected(security_records_error());
  if (auto authenticated = parts_.authentication->authenticate(true); !authenticated) {
    if (authenticated.error() == app_lock::AuthenticationFailure::Cancelled) {
      // The Cancelled code matters: the admission turns it into a cancelled sign-in, while the
      // other failures count as a security problem.
      return std::unexpected(WorkspaceError(WorkspaceErrorCode::Cancelled,
                                            "Authentication was cancelled. Your workspace is still locked."));
    }
    return std::unexpected(security_records_error());
  }
  // A restore a crash left unfinished is settled before the vault opens for the flush.
  if (parts_.recover_pending_restore) {
    TRY_VOID(parts_.recover_pending_restore(owner, material, sign_in_restore_authority()));
  }
  // A lambda, so that each early return inside it still reaches the closing and locking below.
  const Status flushed = [&]() -> Status {
    auto snapshot = TRY(vault::opening::open_snapshot(*parts_.vault, owner, false, false, std::nullopt));
    // The opening can answer without an error and still not be ready, so both the reported state
    // and the vault itself are asked.
    if (snapshot.status.state != vault::VaultStateKind::Ready || !parts_.vault->ready())
      return std::unexpected(security_records_error());
    auto journal = material.lifecycle->pending();
    if (!journal || !*journal) return std::unexpected(security_records_error());
    const auto write = [&](vault::Connection& tx, domain::audit::AuditHead& head) -> Status {
      auto next = vault::audit::lifecycle_audit::flush(tx, **journal, head);
      if (!next) return std::unexpected(vault::audit::to_workspace_error(next.error()));
      // The flush returns the head after its own entries; writing it back hands the advanced head
      // to the surrounding transaction.
      head = *next;
      return {};
    };
    TRY_VOID(vault::with_audited_transaction(*parts_.vault, write));
    // Cleared only after the transaction has committed. A stop between the two leaves the entries
    // in the journal instead of losing them.
    if (!material.lifecycle->clear_flushed(**journal)) return std::unexpected(security_records_error());
    return {};
  }();
  // Closed again whatever the flush did: the sign-in opens nothing.
  parts_.vault->close_for_access();
  // A vault that cannot be locked again goes to the failure cleanup. If the flush failed as well,
  // its error is the one returned, since it came first.
  if (auto locked = parts_.vault->lock(); !locked) {
    schedule_vault_failure_cleanup();
    if (!flushed) return flushed;
    return std::unexpected(locked.error());
  }
  return flushed;
}

// ---- Sign-in ----

Result<AccountStatus> AccountWorkspace::start_sign_in(account::SignInIntent intent) {
  if (!parts_.account) return domain::fail(domain::SignInError::NoSignInService);
  return owned_operation<AccountStatus>([intent](AccountWorkspace& self) { return self.start_sign_in_owned(intent); });
}

// Holds the account lock for the whole sign-in, so no other transition that takes it can start in
// between. An unfinished sign-out is completed first, then the account must be empty, then the
// account service signs in through the admission, and at the end the new owner is bound.
Result<AccountStatus> AccountWorkspace::start_sign_in_owned(account::SignInIntent intent) {
  std::lock_guard account(account_lock_);
  if (TRY(pending_sign_out_error())) {
    // A sign-out an earlier run left unfinished is finished first.
    TransitionRun run(Transition::SignInSignOut);
    // Keeps the sign-out from announcing the idle phase, since a sign-in follows at once.
    run.publish = false;
    if (auto finished = run_transition(run, RowLocks{true, false}); finished.end != TransitionOutcome::End::Finished)
      return std::unexpected(*finished.error);
  }
  // Asked after the unfinished sign-out has run, because that is what removes the old account;
  // asked earlier, it would refuse the very sign-in that repairs the state.
  auto subject = parts_.account->subject();
  if (!subject) return std::unexpected(account_error(subject.error(), parts_.account->issuer_host()));
  if (*subject) return std::unexpected(WorkspaceError::conflict(std::string(kSignOutFirst)));

  // Lives in this frame and is passed by reference, so it serves this one sign-in only.
  WorkspaceSignInAdmission admission(weak_from_this());
  auto forward = [callback = parts_.sign_in_phase](SignInPhase phase) {
    if (callback) callback(phase);
  };
  auto signed_in = parts_.account->admitted_sign_in(intent, admission, forward);
  if (!signed_in) {
    announce_idle();
    return std::unexpected(account_error(signed_in.error(), parts_.account->issuer_host()));
  }
  auto owner = TRY(signed_in_owner());
  if (!owner) {
    announce_idle();
    return *signed_in;
  }
  // Binding also takes over a receipt the sign-in left in the session. The vault stays closed; the
  // opening or the app lock opens it later.
  TRY(ensure_security(*owner));
  announce_idle();
  return *signed_in;
}

// ---- Sign-out ----

Result<AccountStatus> AccountWorkspace::sign_out() {
  if (!parts_.account) return AccountStatus::unavailable();
  return owned_operation<AccountStatus>([](AccountWorkspace& self) { return self.sign_out_owned(); });
}

// Puts the workspace back after a refused sign-out. Only a vault whose connection is still there
// is opened again; one that is cryptographically closed stays so and needs a real unlock. The
// services resume only if the vault ended up ready.
void AccountWorkspace::resume_after_refused_close() {
  // The drain closed the vault for access; the connection it left open serves again.
  if (!parts_.vault->ready() && !parts_.vault->is_cryptographically_closed()) {
    if (auto bound = bound_security()) {
      if (auto reopened = vault::opening::open_snapshot(*parts_.vault, (*bound)->owner, false, false, std::nullopt);
          !reopened) {
        // The refusal answers the caller; only this line tells the workspace stayed closed.
        security_line("sign_out_reopen", reopened.error().code());
      }
    }
  }
  if (parts_.vault->ready() && parts_.services) parts_.services->resume();
}

// Gives the binding an app lock again after the holder was cleared. An installed lock is left
// alone, whichever it is, and the owner must still be the one signed in.
Status AccountWorkspace::restore_bound_security() {
  auto bound = TRY(bound_security());
  if (!require_owner(bound->owner, false)) return std::unexpected(unavailable());
  if (!parts_.locks || parts_.locks->installed()) return {};
  // The binding's own service was revoked with the holder's clear: a new one takes its place.
  TRY(install_security(bound->owner, bound->material));
  return {};
}

namespace {

// What the sign-out's blocking step left: the seal and the vault lock in place (secured) or not,
// and a problem with the activity record of the sign-out.
struct Secured {
  // When this is false, `problem` must be set, because the caller dereferences it without a test.
  // True together with a problem means that the vault is locked but the sign-out's own record is
  // not complete.
  bool secured = false;
  std::optional<WorkspaceError> problem;
};

}  // namespace

// The blocking core of a sign-out. Until `run.committed` is set, a refusal leaves the sign-out
// undone and the runner can resume what was paused. After that it only goes forward: a failure
// keeps its message as the outstanding sign-out, and the next opening or sign-in finishes it.
Result<AccountStatus> AccountWorkspace::lock_and_sign_out(TransitionRun& run) {
  const auto refused = [](std::string_view sentence) {
    return std::unexpected(WorkspaceError::conflict(std::string(sentence)));
  };
  // A recording or a job started after the drain: the runner resumes what it paused.
  if (recording_active()) return refused(detail::kFinishRecording);
  if (parts_.services) {
    TRY_VOID(parts_.services->drain_step(DrainStep::ReleaseDictation));
    parts_.services->pause_indexing();
    // Set before the busy check, so that the runner knows to resume indexing if that check
    // refuses.
    run.indexing_paused = true;
    if (parts_.services->busy()) return refused(detail::kWaitForWork);
  }
  // The journal that takes the sign-out: the bound owner's, else the stored account's.
  Result<std::shared_ptr<SecurityMaterial>> material = std::shared_ptr<SecurityMaterial>();
  // Failures in finding the journal are only kept in `material` for now. The seal and the vault
  // lock must go ahead even when the keyring does not answer, and the error is reported once they
  // are in place. A null pointer without an error means that nobody is signed in and there is no
  // journal to write to.
  if (auto bound = bound_security()) {
    auto reconciled = reconcile_pending_sign_in((*bound)->owner, *(*bound)->material->lifecycle);
    material = reconciled ? Result<std::shared_ptr<SecurityMaterial>>((*bound)->material)
                          : Result<std::shared_ptr<SecurityMaterial>>(std::unexpected(reconciled.error()));
  } else if (auto owner = signed_in_owner(); !owner) {
    material = std::unexpected(owner.error());
  } else if (*owner) {
    material = parts_.security->create(**owner);
    if (material) {
      auto reconciled = reconcile_pending_sign_in(**owner, *(*material)->lifecycle);
      if (!reconciled) material = std::unexpected(reconciled.error());
    }
  }

  // Marker, vault lock and journal, in this order.
  Secured outcome = [&]() -> Secured {
    // Remembered before marking, so that a refusal below can tell a marker left by an earlier
    // sign-out from the one this call writes.
    auto existed = parts_.seal->pending();
    if (!existed) {
      parts_.vault->close_for_access();
      return {false, existed.error()};
    }
    // The marker has to be durable before the vault is locked or anything is released; otherwise a
    // crash in between would leave no sign that a sign-out had begun.
    if (auto marked = parts_.seal->mark(); !marked) {
      parts_.vault->close_for_access();
      return {false, marked.error()};
    }
    if (auto locked = parts_.vault->lock(); !locked) {
      if (locked.error().code() == WorkspaceErrorCode::Conflict) {
        // The vault is busy and nothing has been dismantled, so this call's marker is taken back,
        // while an older one stays because its sign-out is still owed. If the marker cannot be
        // removed, that error replaces the conflict, and the sign-out counts as begun.
        if (!*existed) {
          if (auto cleared = parts_.seal->clear(); !cleared) return {false, cleared.error()};
        }
        return {false, locked.error()};
      }
      // The vault would not lock in the ordinary way, so it is closed by force. The error is given
      // the locked code, so that the conflict test further down cannot take it for a harmless
      // refusal.
      parts_.vault->close_for_security_boundary();
      return {false, WorkspaceError::vault_locked(locked.error().message())};
    }
    if (!material) return {true, material.error()};
    if (!*material) return {true, std::nullopt};
    auto& lifecycle = *(*material)->lifecycle;
    auto journal = lifecycle.pending();
    if (!journal && journal.error() == LifecycleStoreError::Missing) {
      // The same first-owner rule as in `initialize_security_material`: an empty journal may be
      // created only where no vault file, key or anchor exists.
      auto fresh = parts_.vault->can_initialize_security([&]() -> Result<bool> {
        auto anchor = (*material)->anchors->load();
        if (!anchor) return std::unexpected(WorkspaceError::vault_locked("The activity log anchor is unavailable."));
        return anchor->has_value();
      });
      if (!fresh) return {true, fresh.error()};
      if (*fresh && !lifecycle.initialize_empty()) {
        return {true, WorkspaceError::vault_locked("The pending activity log could not be initialized.")};
      }
    }
    // Written last, so the journal never tells of a sign-out whose vault was not locked. If it
    // cannot be saved, the lock still stands and only the record is reported as missing.
    if (!lifecycle.append(domain::app_lock::LifecycleKind::SignedOut, unix_ms())) {
      return {true, WorkspaceError::vault_locked("The sign-out was secured, but its activity log could not be saved.")};
    }
    return {true, std::nullopt};
  }();
  if (parts_.app_lock_state && security_is_locked()) parts_.app_lock_state(true);

  if (!outcome.secured) {
    const WorkspaceError& failure = *outcome.problem;
    // Settings held outside the vault are dropped as soon as the vault no longer serves them, even
    // though the sign-out itself did not get through.
    if (!parts_.vault->ready() && parts_.clear_settings) parts_.clear_settings();
    // A busy vault refuses before anything lasting changed; the runner puts the workspace back.
    if (failure.code() == WorkspaceErrorCode::Conflict) return std::unexpected(failure);
    run.committed = true;
    set_pending_sign_out(failure.message());
    announce_idle();
    return std::unexpected(failure);
  }
  run.committed = true;
  // The vault is locked but the record is incomplete. The function stops before the services are
  // released and the account is signed out, so the stored session is still there for the next
  // attempt.
  if (outcome.problem) {
    if (parts_.clear_settings) parts_.clear_settings();
    set_pending_sign_out(outcome.problem->message());
    return std::unexpected(*outcome.problem);
  }
  // Set before the remaining steps, so that calls arriving meanwhile see an unfinished sign-out
  // and no usable account. Success removes it at the very end.
  set_pending_sign_out(std::string(kCouldNotFinish));
  account::crash_point("sign-out-sealed");

  const auto unfinished = [&](const WorkspaceError& failure) -> Result<AccountStatus> {
    set_pending_sign_out(failure.message());
    announce_idle();
    return std::unexpected(WorkspaceError::vault_locked(failure.message()));
  };
  if (parts_.clear_settings) parts_.clear_settings();
  // The order carries the recovery: services are released first, then the account is signed out,
  // and only then is the seal removed. A crash at any point before that leaves the marker, and the
  // next opening runs the sign-out again.
  if (auto released = release_for_sign_out(); !released) return unfinished(released.error());
  auto signed_out = parts_.account->sign_out();
  if (!signed_out) return unfinished(account_error(signed_out.error(), parts_.account->issuer_host()));
  // The services have let go of their resources, so the next unlock need not drain them a second
  // time.
  drained_ = true;
  if (auto cleared = parts_.seal->clear(); !cleared) return unfinished(cleared.error());
  clear_app_lock();
  {
    core::base::MutexLock lock(bound_mutex_);
    // Drops only the workspace's share; a caller that already holds the binding keeps it, but
    // `require_owner` with `full` refuses it from now on.
    bound_.reset();
  }
  set_pending_sign_out(std::nullopt);
  sign_out_pending_ = false;
  if (run.publish) announce_idle();
  return AccountStatus::signed_out();
}

// In the order of `kReleaseSteps`; the first that fails leaves the sign-out unfinished.
Status AccountWorkspace::release_for_sign_out() {
  if (!parts_.services) return {};
  for (const ReleaseStep step : kReleaseSteps) {
    // Steps that were done before a failing one are not undone, and the next attempt starts again
    // with the first, so each step has to bear being repeated.
    Status released = parts_.services->release_step(step);
    if (released && account::failure_point("release." + std::string(log_name(step).view())))
      released = std::unexpected(WorkspaceError::internal("A test failure point stopped this step."));
    if (!released) {
      // The page is told only the sentence: which release left the sign-out unfinished is here.
      security_line(log_name(step), released.error().code());
      return released;
    }
  }
  return {};
}

// ---- Opening and the staged unlock ----

Result<WorkspaceOpening> AccountWorkspace::open_workspace() {
  return owned_operation<WorkspaceOpening>([](AccountWorkspace& self) { return self.open_workspace_owned(); });
}

// Finishes an owed sign-out, binds the signed-in owner, opens the vault if the lock is off, and
// returns a snapshot together with a share of the vault's access. With a lock set and the vault
// closed it ends in "unlock required", and the app lock takes over.
Result<WorkspaceOpening> AccountWorkspace::open_workspace_owned() {
  std::lock_guard account(account_lock_);
  const auto finish_sign_out = [&]() -> Result<WorkspaceOpening> {
    TransitionRun run(Transition::OpeningSignOut);
    // Even a successful sign-out ends in an error here: there is no account left to open for, so
    // the page is told to ask for a sign-in.
    if (auto finished = run_transition(run, RowLocks{true, false}); finished.end != TransitionOutcome::End::Finished)
      return std::unexpected(*finished.error);
    return std::unexpected(WorkspaceError(WorkspaceErrorCode::AccountRequired, std::string(kSignInRequired)));
  };
  if (TRY(pending_sign_out_error())) return finish_sign_out();
  // Checked only while the vault is closed. A workspace that is already open is not cut off by a
  // page reload; its revocation is left to the deferred sign-out.
  if (!parts_.vault->ready() && parts_.account) {
    auto ticket = parts_.account->pending_revocation();
    if (!ticket) return std::unexpected(account_error(ticket.error(), parts_.account->issuer_host()));
    if (*ticket) return finish_sign_out();
  }
  auto owner = TRY(signed_in_owner());
  if (!owner) return std::unexpected(WorkspaceError(WorkspaceErrorCode::AccountRequired, std::string(kSignInRequired)));
  const auto display_name = account_display_name();
  auto bound = ensure_security(*owner);
  if (!bound) {
    if (bound.error().code() != WorkspaceErrorCode::AccountMismatch) return std::unexpected(bound.error());
    // The account and the security records belong to different owners. The transition deals with
    // that, and the mismatch is still returned afterwards so that the page can explain it.
    TransitionRun run(Transition::OpeningMismatch);
    run.publish = false;
    if (auto finished = run_transition(run, RowLocks{true, false}); finished.end != TransitionOutcome::End::Finished)
      return std::unexpected(*finished.error);
    return std::unexpected(bound.error());
  }
  // Kept because it decides how strict the owner check further down is: the full check for a vault
  // opened just now, the signed-in owner alone for one that was already open.
  const bool was_open = parts_.vault->ready();
  if (!was_open) {
    // The lock opens the workspace itself when it is off; otherwise the page shows the lock
    // screen and the unlock runs the stages.
    auto service = parts_.locks ? parts_.locks->installed() : nullptr;
    // A holder with no lock installed opens nothing here; the access check below then answers that
    // an unlock is needed.
    if (service) {
      if (auto opened = service->open_if_disabled(); !opened) {
        return std::unexpected(app_lock::to_workspace_error(opened.error()));
      }
    } else if (!parts_.locks) {
      // Without any lock holder the stored sign-in is the only proof there is. The same unlock
      // stages run with `lock_off` true, so no unlock is recorded as an activity.
      AccountLockLifecycle lifecycle(*owner, weak_from_this());
      if (auto unlocked = lifecycle.unlock(unix_ms(), std::nullopt, true); !unlocked) {
        return std::unexpected(app_lock::to_workspace_error(unlocked.error()));
      }
    }
  }
  // A share of the access, as every command holds. Exclusive access here refused every command
  // the page sent meanwhile as "locked" (readers never wait for a writer), though the workspace
  // was open: a page loaded again, whose own bootstrap ran beside its first reads, showed the
  // lock. The account lock held here keeps the account's transitions out until the reply is built.
  auto access = parts_.vault->try_access();
  if (!access) {
    // A closed vault and a busy one are told apart, so that the page shows the lock screen only
    // when an unlock would help.
    if (!parts_.vault->ready()) return std::unexpected(WorkspaceError::vault_locked(std::string(kUnlockRequired)));
    return std::unexpected(access.error());
  }
  // The share goes out with the reply, so exclusive access cannot be had while the caller still
  // holds the opening it was given.
  auto shared = std::make_shared<vault::Vault::ReadGuard>(std::move(*access));
  TRY_VOID(require_owner(*owner, !was_open));
  if (!parts_.vault->ready()) return std::unexpected(WorkspaceError::vault_locked(std::string(kUnlockRequired)));
  auto snapshot = TRY(vault::opening::open_snapshot(*parts_.vault, *owner, false, false, std::nullopt));
  if (display_name) {
    // An empty result means that the name was already the same, and the settings in the snapshot
    // stand.
    if (auto settings = TRY(talvorin::vault::workspace::sync_profile_name(*parts_.vault, *display_name)))
      snapshot.settings = std::move(*settings);
  }
  return WorkspaceOpening{std::move(snapshot), std::move(shared)};
}

// The guard is not read; callers pass the exclusive access they hold while the vault is closed.
// The page is told of the lock only when the vault really is closed and no failure cleanup is
// under way.
void AccountWorkspace::close_vault_again(vault::Vault::WriteGuard* /*guard*/) {
  parts_.vault->close_for_security_boundary();
  if (!vault_failure_.load(std::memory_order_acquire) && security_is_locked() && parts_.app_lock_state) {
    parts_.app_lock_state(true);
  }
}

app_lock::LockResult AccountWorkspace::security_unlock(const vault::VaultOwner& owner, std::int64_t at_ms,
                                                       const std::optional<domain::app_lock::FailureBatch>& pending,
                                                       bool lock_off) {
  // Tested before waiting, so that an unlock during a failure cleanup is turned away at once, and
  // tested again under the lock, because the failure may come while this call waits.
  if (vault_failure_.load(std::memory_order_acquire))
    return std::unexpected(LockServiceError{LockServiceError::Kind::Busy});
  std::lock_guard operation(operation_lock_);
  return security_unlock_under_transition(owner, at_ms, pending, lock_off);
}

namespace {

// Removes the failure batch from the credential once its attempts are in the log, and only
// that batch: one grown meanwhile stays for the next flush.
Status clear_failure_batch(vault::app_lock::KeychainCredentialStore& store,
                           const domain::app_lock::FailureBatch& batch) {
  auto credential = store.load();
  if (!credential)
    return std::unexpected(WorkspaceError::vault_locked("The unlock receipt could not be cleared. Unlock again."));
  // If a batch was flushed with count 3 and the credential now holds the same id with count 4, the
  // fourth attempt is not in the log yet. Clearing would lose it, so the call fails and the batch
  // stays.
  if (!credential->pending || credential->pending->id != batch.id || credential->pending->count != batch.count) {
    return std::unexpected(WorkspaceError::vault_locked("The unlock receipt changed. Unlock again."));
  }
  credential->pending.reset();
  if (!store.save(*credential)) {
    return std::unexpected(WorkspaceError::vault_locked("The unlock receipt could not be saved. Unlock again."));
  }
  return {};
}

}  // namespace

// Moves failed unlock attempts from the credential into the activity log: first the audited
// transaction, then the clearing. It needs a workspace that is already open, and an unlock that
// finds the vault ready uses it too. `at_ms` is only checked for being negative; what is written
// comes from the batch.
app_lock::LockResult AccountWorkspace::security_flush_failures(const vault::VaultOwner& owner, std::int64_t at_ms,
                                                               const domain::app_lock::FailureBatch& batch) {
  const auto unavailable_error = [] { return std::unexpected(LockServiceError{LockServiceError::Kind::Unavailable}); };
  if (!require_owner(owner, true) || at_ms < 0) return unavailable_error();
  auto bound = bound_security();
  if (!bound || !(*bound)->material->credentials) return unavailable_error();
  // Does not wait: if the vault is busy the flush fails, and the batch stays in the credential for
  // a later one.
  auto access = parts_.vault->try_access();
  if (!access) return unavailable_error();
  auto flushed = vault::with_audited_transaction(
      *parts_.vault, [&](vault::Connection& tx, domain::audit::AuditHead& head) -> Status {
        auto next = vault::audit::app_lock_audit::flush_failures(tx, batch, head);
        if (!next) return std::unexpected(vault::audit::to_workspace_error(next.error()));
        head = *next;
        return {};
      });
  // No line of its own: inside an unlock, the unlock's stages write theirs.
  if (!flushed) return unavailable_error();
  if (auto cleared = clear_failure_batch(*(*bound)->material->credentials, batch); !cleared) {
    return unavailable_error();
  }
  return {};
}

// Runs the stages of an unlock; the caller holds `operation_lock_`. The owner is checked, a
// leftover sign-in receipt goes into the journal, resources are drained, and then, under exclusive
// access, an unfinished restore is settled, the vault opened and the journals flushed. Any failure
// after the opening closes the vault again, so the workspace is never left open with its activity
// unrecorded.
app_lock::LockResult AccountWorkspace::security_unlock_under_transition(
    const vault::VaultOwner& owner, std::int64_t at_ms, const std::optional<domain::app_lock::FailureBatch>& pending,
    bool lock_off) {
  // Both proofs open the vault alike (the owner's checked sign-in when the lock is off); only the
  // activity recorded at the end differs.
  const auto unavailable_error = [] { return std::unexpected(LockServiceError{LockServiceError::Kind::Unavailable}); };
  if (vault_failure_.load(std::memory_order_acquire))
    return std::unexpected(LockServiceError{LockServiceError::Kind::Busy});
  if (!require_owner(owner, true)) {
    security_line("unlock_owner");
    return unavailable_error();
  }
  auto bound = bound_security();
  if (!bound) return unavailable_error();
  const SecurityMaterial& material = *(*bound)->material;
  // Comes before the flush, so that the receipt is already in the journal when the journal is
  // written to the log and the sign-in is recorded with this unlock.
  if (auto reconciled = reconcile_pending_sign_in(owner, *material.lifecycle); !reconciled) {
    security_line("unlock_pending_sign_in", reconciled.error().code());
    return unavailable_error();
  }
  // Already open, so there is nothing to unlock; only failed attempts that are still waiting are
  // written.
  if (parts_.vault->ready()) return pending ? security_flush_failures(owner, at_ms, *pending) : app_lock::LockResult{};
  if (!drained_.load(std::memory_order_acquire) && parts_.vault->is_cryptographically_closed()) {
    if (!drain_private_resources()) return unavailable_error();
    // Remembered, so that a retry after a failed unlock does not drain again. A successful unlock
    // resets it, because the services then hold resources once more.
    drained_ = true;
  }
  const auto display_name = account_display_name();
  auto guard = parts_.vault->exclusive_access_blocking();
  // The wait for exclusive access may have been long enough for a sign-out to run, so the owner is
  // proven again before the vault is touched.
  if (!require_owner(owner, true)) return unavailable_error();
  // Settled before the vault is opened, so that the opening never meets files a restore left half
  // replaced.
  if (parts_.recover_pending_restore) {
    // The roll-back holds the authority the cut-over held: this owner, bound with the app lock
    // that is installed now.
    if (auto recovered = parts_.recover_pending_restore(owner, material, restore_authority(owner)); !recovered) {
      security_line("unlock_restore", recovered.error().code());
      close_vault_again(&guard);
      return unavailable_error();
    }
  }

  // Closes the vault, then reduces the error to the kinds the lock screen can explain: an
  // incompatible schema, a full disk, or simply unavailable. The finer detail is only in the log.
  const auto close_again = [&](const WorkspaceError& error) -> app_lock::LockResult {
    close_vault_again(&guard);
    if (error.code() == WorkspaceErrorCode::SchemaMismatch) {
      return std::unexpected(LockServiceError{LockServiceError::Kind::IncompatiblePreview});
    }
    if (domain::is_disk_full(error))
      return std::unexpected(LockServiceError{LockServiceError::Kind::DiskFull});
    return unavailable_error();
  };
  std::optional<domain::workspace::WorkspaceSettings> changed;
  auto group = [&]() -> Status {
    // Every unlock follows a proof of the owner: the lock's secret, fingerprint or account password
    // when a lock is set, else the owner's stored sign-in, checked above as the open checks it
    // (with the lock off, that sign-in is all that ever opens the workspace). So a commit that a
    // kill left pending is settled here, and the log records its recovery at the unlock time; a
    // crash is not tampering, and nothing else could ever settle it.
    const domain::audit::AuditEvent recovered{at_ms, std::nullopt, domain::audit::AuditEventKind::AuditRecovered};
    auto snapshot = TRY(vault::opening::open_snapshot(*parts_.vault, owner, true, true, recovered));
    // The opening can return normally with a vault that is not ready, so the state decides, not
    // the absence of an error.
    if (snapshot.status.state != vault::VaultStateKind::Ready) {
      platform::log::warning("talvorin-security: unlock_vault {}", state_name(snapshot.status.state));
      if (snapshot.status.state == vault::VaultStateKind::SchemaMismatch) {
        return std::unexpected(lock_error(LockServiceError::Kind::IncompatiblePreview));
      }
      // Here a full disk can be recognised only by the message in the status. It is turned back
      // into the storage error, which `close_again` can then report as a full disk.
      if (snapshot.status.message == domain::message(domain::WorkspaceStorageError::DiskFull))
        return domain::fail(domain::WorkspaceStorageError::DiskFull);
      return std::unexpected(WorkspaceError::vault_locked("The encrypted workspace could not be opened."));
    }
    if (display_name) {
      // A profile name that cannot be saved is logged and the unlock goes on; a display name is no
      // reason to keep the owner out.
      if (auto settings = talvorin::vault::workspace::sync_profile_name(*parts_.vault, *display_name)) {
        changed = std::move(*settings);
      } else {
        security_line("unlock_profile", settings.error().code());
      }
    }
    // Two levels again: an error means that the journal cannot be trusted or read and stops the
    // unlock, while an empty value means that nothing is waiting.
    auto journal = material.lifecycle->pending();
    if (!journal) {
      security_line("unlock_pending_lifecycle");
      return std::unexpected(WorkspaceError::vault_locked("The pending activity log could not be verified."));
    }
    // Journal and failed attempts go into one transaction, so the log gets both or neither. The
    // head is passed along: the journal's flush moves it, and the failure flush continues from
    // there.
    auto flushed = vault::with_audited_transaction(
        *parts_.vault, [&](vault::Connection& tx, domain::audit::AuditHead& head) -> Status {
          if (*journal) {
            auto next = vault::audit::lifecycle_audit::flush(tx, **journal, head);
            if (!next) return std::unexpected(vault::audit::to_workspace_error(next.error()));
            head = *next;
          }
          if (pending) {
            auto next = vault::audit::app_lock_audit::flush_failures(tx, *pending, head);
            if (!next) return std::unexpected(vault::audit::to_workspace_error(next.error()));
            head = *next;
          }
          return {};
        });
    if (!flushed) {
      security_line("unlock_audit_flush", flushed.error().code());
      return flushed;
    }
    // The failure receipt first, then the lifecycle receipt.
    if (pending && material.credentials) {
      // Both receipts are cleared only after the commit. If clearing fails, the unlock fails too,
      // and the entries remain where they were for the next one.
      if (auto cleared = clear_failure_batch(*material.credentials, *pending); !cleared) {
        security_line("unlock_failure_receipt", cleared.error().code());
        return cleared;
      }
    }
    if (*journal && !material.lifecycle->clear_flushed(**journal)) {
      security_line("unlock_lifecycle_receipt");
      return std::unexpected(WorkspaceError::vault_locked(
          "Pending activity was saved, but its receipt could not be cleared. Unlock again."));
    }
    return {};
  }();
  if (!group) return close_again(group.error());
  // Last check before the unlock counts: the account may have been revoked or signed out while the
  // vault was being opened.
  if (auto checked = require_owner(owner, true); !checked) return close_again(checked.error());
  if (at_ms < 0) return close_again(WorkspaceError::internal("The unlock activity is invalid."));
  // Opening without an app lock unlocks nothing: only a real unlock is an activity.
  if (!lock_off) {
    // An unlock that cannot be recorded does not take place: the vault is closed again.
    if (auto recorded = talvorin::vault::audit::activity_log::record_activity(
            *parts_.vault, domain::audit::AuditEvent{at_ms, std::nullopt, domain::audit::AuditEventKind::Unlocked});
        !recorded) {
      security_line("unlock_audit_event", recorded.error().code());
      return close_again(recorded.error());
    }
  }
  drained_ = false;
  // The resumed jobs take the workspace's access on threads of their own at once: the opening's
  // hold ends before they start, or they find the workspace still closed and fail.
  { const auto opened = std::move(guard); }
  // From here the unlock can no longer fail. The services resume first, then changed settings go
  // out, and the page is told last that the lock is gone, when there is something to show behind
  // it.
  if (parts_.services) parts_.services->resume();
  if (changed && parts_.settings_changed) parts_.settings_changed(*changed);
  if (parts_.app_lock_state) parts_.app_lock_state(false);
  return {};
}

// Writes the change of the app lock's settings into the activity log. This needs an open vault and
// does not wait for a busy one; the caller learns only that the record could not be made.
app_lock::LockResult AccountWorkspace::security_settings_changed(const vault::VaultOwner& owner, std::int64_t at_ms) {
  const auto unavailable_error = [] { return std::unexpected(LockServiceError{LockServiceError::Kind::Unavailable}); };
  if (!require_owner(owner, true)) return unavailable_error();
  auto access = parts_.vault->try_access();
  if (!access || at_ms < 0) return unavailable_error();
  if (!talvorin::vault::audit::activity_log::record_activity(
          *parts_.vault,
          domain::audit::AuditEvent{at_ms, std::nullopt, domain::audit::AuditEventKind::AppLockSettingsChanged})) {
    return unavailable_error();
  }
  return {};
}

// Without services nothing can be recording, so the answer is false.
bool AccountWorkspace::recording_active() { return parts_.services && parts_.services->recording_active(); }

// ---- Refresh results ----

void AccountWorkspace::refresh_after_bootstrap() {
  if (!parts_.account) return;
  // Runs in the background and keeps the workspace alive until it is done. If the group is already
  // closed the refresh is simply left out; nothing waits for it.
  work_->start([self = shared_from_this()] {
    auto outcome = self->parts_.account->refresh_at_startup();
    // The start-up refresh is made for its effect on the stored session. The token itself is not
    // used here, so it is cleared at once.
    if (outcome && outcome->token) outcome->token->clear();
    if (auto applied = self->apply_refresh_result(outcome); !applied)
      platform::log::warning("talvorin-account: deferred sign-out could not complete");
  });
}

// Acts on the outcome of a refresh. A refreshed session may bring a new profile name; a rejected
// grant, saved or not, leads to a deferred sign-out. Other failures, such as an unreachable
// provider, change nothing and count as success, so being offline never signs anyone out.
Status AccountWorkspace::apply_refresh_result(const account::AccountResult<account::RefreshOutcome>& outcome) {
  std::optional<account::RevocationTicket> ticket;
  if (outcome && outcome->kind == account::RefreshOutcome::Kind::Refreshed) {
    std::lock_guard account(account_lock_);
    if (auto name = account_display_name(); name && parts_.vault->ready()) sync_profile_name(*name);
    return {};
  }
  if (outcome && outcome->kind == account::RefreshOutcome::Kind::Revoked) ticket = outcome->ticket;
  const bool unpersisted = !outcome && outcome.error().kind == AccountErrorKind::RevocationPersistenceFailed;
  if (unpersisted) ticket = outcome.error().ticket;
  if (!ticket) return {};
  {
    std::lock_guard account(account_lock_);
    // The ticket may be out of date by now, for example after a new sign-in. Asking under the
    // account lock keeps an old rejection from signing out the new session.
    auto still = parts_.account->still_revoked(*ticket);
    if (!still) return std::unexpected(account_error(still.error(), parts_.account->issuer_host()));
    if (!*still) return {};
    if (unpersisted) {
      // The stored session could not keep the rejection: the seal keeps it across a restart.
      sign_out_pending_ = true;
      // The flag is raised before the marker is written, so that `pending_sign_out_error` does not
      // take this marker for an interrupted sign-out. A marker that cannot be written is only
      // logged, and the sign-out is still started below.
      if (!parts_.seal->mark()) platform::log::warning("talvorin-account: revocation persistence unavailable");
    }
  }
  return deferred_sign_out(*ticket);
}

// Called with the account lock held; a name that cannot be stored is logged, not returned.
void AccountWorkspace::sync_profile_name(const std::string& name) {
  auto access = parts_.vault->try_access();
  // A busy or closed vault is passed over in silence; the name is tried again at a later refresh
  // or opening.
  if (!access) return;
  auto settings = talvorin::vault::workspace::sync_profile_name(*parts_.vault, name);
  if (!settings) {
    platform::log::warning("talvorin-account: profile name {}", settings.error().code());
    return;
  }
  if (*settings && parts_.settings_changed) parts_.settings_changed(**settings);
}

bool AccountWorkspace::deferred_sign_out_pending() {
  // True from the moment a ticket is taken in until the job that handles it has emptied the slot.
  core::base::MutexLock slot(cleanup_mutex_);
  return cleanup_ticket_.has_value();
}

// Makes sure that one background job handles the newest ticket. The slot doubles as the sign that
// such a job is running, so a second call only replaces the ticket. Success means that the cleanup
// is arranged, not that it has finished.
Status AccountWorkspace::deferred_sign_out(account::RevocationTicket ticket) {
  const auto unavailable_cleanup = [] {
    return std::unexpected(WorkspaceError::internal("The account cleanup is unavailable. Try signing out again."));
  };
  {
    core::base::MutexLock slot(cleanup_mutex_);
    if (cleanup_ticket_) {
      // The running cleanup takes the newer ticket when it looks again.
      if (*cleanup_ticket_ != ticket) {
        // The wake makes the running job look again now instead of sleeping on with the older
        // ticket.
        cleanup_ticket_ = ticket;
        wake();
      }
      return {};
    }
    cleanup_ticket_ = ticket;
  }
  const bool started = work_->start([self = shared_from_this()] {
    while (true) {
      account::RevocationTicket current;
      {
        core::base::MutexLock slot(self->cleanup_mutex_);
        if (!self->cleanup_ticket_) return;
        current = *self->cleanup_ticket_;
      }
      // Called without the slot's mutex, so that `deferred_sign_out` can put in a newer ticket
      // while this one is being handled.
      self->sign_out_when_safe(current);
      // Comparing and emptying happen under one hold of the mutex. If ticket B arrives while A is
      // handled, the slot no longer equals A and the loop takes B. If B arrives after the slot was
      // emptied, its caller finds it free and starts a new job. No ticket is lost either way.
      core::base::MutexLock slot(self->cleanup_mutex_);
      // A newer ticket came in while this one was handled: it is handled next.
      if (self->cleanup_ticket_ == current || self->work_->closed()) {
        self->cleanup_ticket_.reset();
        return;
      }
    }
  });
  if (!started) {
    core::base::MutexLock slot(cleanup_mutex_);
    // The slot must be emptied when no job started; otherwise later calls would believe that a
    // cleanup is running and report success.
    cleanup_ticket_.reset();
    return unavailable_cleanup();
  }
  return {};
}

}  // namespace talvorin::security::account_workspace
