// The runner of `kTransitions` and the steps of its rows: the lock, the vault-failure cleanup, the
// sign-outs, the restore's admission, the drain and the close they share.
#include "security/account_workspace/transitions.hpp"

#include <string>

#include "domain/errors/restore_error.hpp"
#include "security/account/crash_point.hpp"
#include "security/account_workspace/account_workspace.hpp"
#include "security/account_workspace/workspace_support.hpp"
#include "vault/audit/activity_log.hpp"
#include "vault/backup/backup_activation.hpp"

namespace talvorin::security::account_workspace {
namespace {

using app_lock::LockServiceError;
using detail::security_line;
using detail::unavailable;
using End = TransitionOutcome::End;

constexpr auto kTransitionNames = std::to_array<platform::log::Token>({
    "lock",
    "vault_failure",
    "sign_out",
    "deferred_sign_out",
    "restore",
    "opening_sign_out",
    "opening_mismatch",
    "sign_in_sign_out",
});
constexpr auto kStepNames = std::to_array<platform::log::Token>({
    "check_owner",
    "refuse_recording",
    "wait_for_recording",
    "check_still_revoked",
    "check_sign_out_pending",
    "abort_recording",
    "release_dictation",
    "release_voice_setup",
    "refuse_busy",
    "wait_for_work",
    "clear_app_lock",
    "check_restore",
    "drain",
    "close_vault",
    "take_exclusive_access",
    "check_owner_exclusive",
    "read_restore_material",
    "lock_for_restore",
    "cut_over",
    "reopen_after_restore",
    "sign_out_account",
});
constexpr auto kDrainStepNames = std::to_array<platform::log::Token>({
    "drain_stop_background",
    "drain_pause_jobs",
    "drain_assistant",
    "drain_restore",
    "drain_recovery_key",
    "drain_dictation",
    "drain_voice_setup",
    "drain_voice_identity",
    "drain_search",
    "drain_recording",
    "drain_edits",
    "drain_engine",
});
constexpr auto kReleaseStepNames = std::to_array<platform::log::Token>({
    "release_assistant",
    "release_restore",
    "release_dictation",
    "release_voice_setup",
    "release_search",
    "release_knowledge",
    "release_recording",
    "release_engine",
    "release_edits",
    "release_audio_tokens",
    "release_jobs",
});
static_assert(kTransitionNames.size() == std::size(kTransitions));
static_assert(kStepNames.size() == static_cast<std::size_t>(Step::SignOutAccount) + 1);
static_assert(kDrainStepNames.size() == std::size(kDrainSteps));
static_assert(kReleaseStepNames.size() == std::size(kReleaseSteps));

// A test build's step made to fail, named "<transition>.<step>": the row's step does its work and
// answers a failure; a drain's own step ("drain.<step>", in every row's drain) fails undone.
bool made_to_fail(platform::log::Token row, platform::log::Token step) {
  return account::failure_point(std::string(row.view()) + "." + std::string(step.view()));
}
WorkspaceError made_to_fail_error() { return WorkspaceError::internal("A test failure point stopped this step."); }

}  // namespace

platform::log::Token log_name(Transition transition) { return kTransitionNames[static_cast<std::size_t>(transition)]; }
platform::log::Token log_name(Step step) { return kStepNames[static_cast<std::size_t>(step)]; }
platform::log::Token log_name(DrainStep step) { return kDrainStepNames[static_cast<std::size_t>(step)]; }
platform::log::Token log_name(ReleaseStep step) { return kReleaseStepNames[static_cast<std::size_t>(step)]; }

// ---- The runner ----

TransitionOutcome AccountWorkspace::run_transition(TransitionRun& run, RowLocks held) {
  const TransitionRow& row = row_of(run.transition);
  std::unique_lock account(account_lock_, std::defer_lock);
  std::unique_lock operation(operation_lock_, std::defer_lock);
  if (row.locks.account && !held.account) account.lock();
  if (row.locks.operation && !held.operation) operation.lock();
  TransitionOutcome outcome = run_steps(row, run);
  outcome.kept = run.kept;
  if (!run.committed) put_back(run);
  // Running work waits no longer than the transition.
  run.guard.reset();
  return outcome;
}

TransitionOutcome AccountWorkspace::run_steps(const TransitionRow& row, TransitionRun& run) {
  for (const StepRule& rule : row.steps) {
    Result<StepEnd> end = run_step(rule.step, run);
    // A test build's step that did its work and answers a failure all the same.
    if (end && made_to_fail(log_name(run.transition), log_name(rule.step))) end = std::unexpected(made_to_fail_error());
    if (end) {
      if (*end == StepEnd::Finished) return {End::Finished};
      if (*end == StepEnd::Waiting) return {End::Waiting};
      continue;
    }
    // A vault failure closes the workspace whatever still runs in it.
    if (run.refused_by_recording && run.transition != Transition::VaultFailure) {
      // Nothing was touched: the recording goes on in the open workspace.
      if (run.transition == Transition::DeferredSignOut) return {End::Waiting};
      return {End::Failed, recording_refusal(run.transition), rule.step, std::nullopt, true};
    }
    switch (rule.on_failure) {
      case OnFailure::Keep:
        if (!run.kept) run.kept = end.error();
        continue;
      case OnFailure::Cleanup:
        run.cleanup_scheduled = true;
        schedule_vault_failure_cleanup();
        break;
      case OnFailure::CleanupIfClosed:
        // A drain that fails on an open workspace leaves it as it was; one that fails on a vault
        // already closed leaves the cleanup to try again and keep it closed.
        if (!run.was_open) {
          run.cleanup_scheduled = true;
          schedule_vault_failure_cleanup();
        }
        break;
      case OnFailure::Stop:
        break;
    }
    return {End::Failed, end.error(), rule.step};
  }
  return {End::Finished};
}

void AccountWorkspace::put_back(TransitionRun& run) {
  // A scheduled cleanup keeps the vault closed, but the app lock must be back for its lock screen
  // to open it: the cleanup itself never installs one.
  if (!run.cleanup_scheduled && (run.drained || run.indexing_paused)) {
    // The jobs it resumes take the workspace's access at once, on threads of their own.
    run.guard.reset();
    resume_after_refused_close();
  }
  if (run.app_lock_cleared) {
    // The row answers its own failure; this line is the only trace of a lock screen left without
    // an app lock until the next opening publishes one.
    if (auto restored = restore_bound_security(); !restored) security_line("app_lock_restore", restored.error().code());
  }
}

WorkspaceError AccountWorkspace::recording_refusal(Transition transition) const {
  switch (transition) {
    case Transition::Lock:
      return detail::lock_error(LockServiceError::Kind::RecordingRunning);
    case Transition::RestoreAdmission:
      return domain::to_workspace_error(domain::RestoreError::RecordingRunning);
    default:
      return WorkspaceError::conflict(std::string(detail::kFinishRecording));
  }
}

Result<StepEnd> AccountWorkspace::run_step(Step step, TransitionRun& run) {
  using enum Step;
  const auto next = [](Status done) -> Result<StepEnd> {
    if (!done) return std::unexpected(done.error());
    return StepEnd::Next;
  };
  switch (step) {
    case CheckOwner:
      return next(require_owner(*run.owner, false));
    case RefuseRecording:
      if (!recording_active()) return StepEnd::Next;
      run.refused_by_recording = true;
      return std::unexpected(recording_refusal(run.transition));
    case WaitForRecording:
      return recording_active() ? StepEnd::Waiting : StepEnd::Next;
    case CheckStillRevoked:
      return still_revoked(run);
    case CheckSignOutPending: {
      auto pending = TRY(pending_sign_out_error());
      return pending ? StepEnd::Next : StepEnd::Finished;
    }
    case AbortRecording:
      return next(parts_.services ? parts_.services->abort_recording() : Status{});
    case ReleaseDictation:
      return next(parts_.services ? parts_.services->drain_step(DrainStep::ReleaseDictation) : Status{});
    case ReleaseVoiceSetup:
      return next(parts_.services ? parts_.services->drain_step(DrainStep::ReleaseVoiceSetup) : Status{});
    case RefuseBusy:
      if (parts_.services && parts_.services->busy())
        return std::unexpected(WorkspaceError::conflict(std::string(detail::kWaitForWork)));
      return StepEnd::Next;
    case WaitForWork:
      return recording_active() || (parts_.services && parts_.services->busy()) ? StepEnd::Waiting : StepEnd::Next;
    case ClearAppLock:
      // Waits for a running lock request, so no idle lock or unlock runs inside the rest.
      if (parts_.locks) parts_.locks->clear();
      run.app_lock_cleared = true;
      return StepEnd::Next;
    case CheckRestore:
      return check_restore(run);
    case Drain:
      run.was_open = parts_.vault->ready();
      return next(drain_private_resources(&run));
    case CloseVault:
      run.committed = true;
      return next(close_private_vault(run.lock_ms, !run.kept));
    case TakeExclusiveAccess:
      run.guard.emplace(parts_.vault->exclusive_access_blocking());
      return StepEnd::Next;
    case CheckOwnerExclusive:
      if (!require_owner(*run.owner, true)) return std::unexpected(unavailable());
      return StepEnd::Next;
    case ReadRestoreMaterial:
      run.material = TRY(vault::backup::restore_current_material(*parts_.vault, *run.owner));
      return StepEnd::Next;
    case LockForRestore:
      return lock_for_restore(run);
    case CutOver:
      return cut_over(run);
    case ReopenAfterRestore:
      return reopen_after_restore(run);
    case SignOutAccount:
      return sign_out_step(run);
  }
  return StepEnd::Next;
}

// ---- The drain and the close ----

Status AccountWorkspace::drain_private_resources(TransitionRun* run) {
  if (!parts_.services) {
    parts_.vault->close_for_access();
    if (run) run->drained = true;
    return {};
  }
  Status kept = parts_.services->prepare_recording_lock();
  if (!kept) {
    // A recording that took its place before this step could look keeps everything as it was:
    // its audio still goes to the open vault.
    if (kept.error().code() == WorkspaceErrorCode::Conflict && parts_.services->recording_active()) {
      if (run) run->refused_by_recording = true;
      return kept;
    }
  }
  if (run) run->drained = true;
  parts_.vault->close_for_access();
  for (const DrainStep step : kDrainSteps) {
    Status done = made_to_fail("drain", log_name(step)) ? Status(std::unexpected(made_to_fail_error()))
                                                        : parts_.services->drain_step(step);
    if (!done && kept) kept = std::move(done);
  }
  return kept;
}

Status AccountWorkspace::close_private_vault(std::optional<std::int64_t> lock_ms, bool drained_cleanly) {
  parts_.vault->close_for_access();
  drained_ = false;
  Status recorded;
  {
    // Running work finishes its step and lets go of the vault first.
    auto guard = parts_.vault->exclusive_access_blocking();
    // A vault already closed has nothing to record the lock in; it is closed again all the same.
    if (lock_ms && !parts_.vault->is_cryptographically_closed()) {
      if (*lock_ms < 0) {
        recorded = std::unexpected(WorkspaceError::internal("The lock activity is invalid."));
      } else {
        recorded = talvorin::vault::audit::activity_log::record_activity(
            *parts_.vault, domain::audit::AuditEvent{*lock_ms, std::nullopt, domain::audit::AuditEventKind::Locked});
      }
    }
    parts_.vault->close_for_security_boundary();
  }
  // The lock held by the caller keeps an unlock out until the state is told.
  if (parts_.vault->is_cryptographically_closed()) {
    if (parts_.clear_settings) parts_.clear_settings();
    drained_ = drained_cleanly;
    if (security_is_locked() && parts_.app_lock_state) parts_.app_lock_state(true);
  }
  return recorded;
}

// ---- The lock and the vault-failure cleanup ----

namespace {

app_lock::LockResult lock_answer(const TransitionOutcome& outcome) {
  if (outcome.end == End::Finished && !outcome.kept) return {};
  if (outcome.refused_by_recording) return std::unexpected(LockServiceError{LockServiceError::Kind::RecordingRunning});
  // Why the drain or the close failed stays with the workspace.
  return std::unexpected(LockServiceError{LockServiceError::Kind::Unavailable});
}

}  // namespace

app_lock::LockResult AccountWorkspace::security_lock(const vault::VaultOwner& owner, std::int64_t at_ms) {
  TransitionRun run(Transition::Lock);
  run.owner = owner;
  run.lock_ms = at_ms;
  return lock_answer(run_transition(run));
}

app_lock::LockResult AccountWorkspace::security_lock_under_transition(const vault::VaultOwner& owner,
                                                                      std::int64_t at_ms) {
  TransitionRun run(Transition::Lock);
  run.owner = owner;
  run.lock_ms = at_ms;
  return lock_answer(run_transition(run, RowLocks{false, true}));
}

void AccountWorkspace::schedule_vault_failure_cleanup() {
  if (vault_failure_.exchange(true)) return;
  drained_ = false;
  // At exit the vault is not opened again, so a cleanup refused then is not needed.
  work_->start([self = shared_from_this()] {
    TransitionRun run(Transition::VaultFailure);
    const TransitionOutcome outcome = self->run_transition(run);
    self->vault_failure_ = false;
    if (self->security_is_locked() && self->parts_.app_lock_state) self->parts_.app_lock_state(true);
    if (outcome.end != End::Finished || outcome.kept)
      platform::log::warning("talvorin-security: storage-failure cleanup requires attention");
  });
}

// ---- The sign-outs ----

Result<AccountStatus> AccountWorkspace::sign_out_owned() {
  TransitionRun run(Transition::SignOut);
  const TransitionOutcome outcome = run_transition(run);
  if (outcome.end != End::Finished) return std::unexpected(*outcome.error);
  return run.status.value_or(AccountStatus::signed_out());
}

Result<StepEnd> AccountWorkspace::sign_out_step(TransitionRun& run) {
  auto signed_out = lock_and_sign_out(run);
  if (!signed_out) {
    // Work that started meanwhile holds a deferred sign-out back until it is done.
    if (run.transition == Transition::DeferredSignOut && !run.committed &&
        signed_out.error().code() == WorkspaceErrorCode::Conflict) {
      return StepEnd::Waiting;
    }
    return std::unexpected(signed_out.error());
  }
  run.status = *signed_out;
  return StepEnd::Next;
}

Result<StepEnd> AccountWorkspace::still_revoked(TransitionRun& run) {
  auto still = parts_.account->still_revoked(*run.ticket);
  if (!still) return std::unexpected(account_error(still.error(), parts_.account->issuer_host()));
  if (*still) return StepEnd::Next;
  // Signed in again, or signed out otherwise, meanwhile: nothing left to clean.
  TRY(status());
  return StepEnd::Finished;
}

TransitionOutcome::End AccountWorkspace::deferred_pass(account::RevocationTicket ticket) {
  TransitionRun run(Transition::DeferredSignOut);
  run.ticket = ticket;
  const TransitionOutcome outcome = run_transition(run);
  if (outcome.end == End::Failed) platform::log::warning("talvorin-account: deferred sign-out could not complete");
  return outcome.end;
}

void AccountWorkspace::sign_out_when_safe(account::RevocationTicket ticket) {
  while (!work_->closed()) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(wake_mutex_);
      seen = wake_generation_;
    }
    {
      core::base::MutexLock slot(cleanup_mutex_);
      if (cleanup_ticket_ != ticket) return;  // a newer rejection is handled instead
    }
    if (deferred_pass(ticket) != End::Waiting) return;
    // Recording, job and model events wake this; the timeout is a safety net only.
    std::unique_lock lock(wake_mutex_);
    woken_.wait_for(lock, std::chrono::seconds(5), [&] { return wake_generation_ != seen || work_->closed(); });
  }
  // Closed at exit: the rejection is kept in the stored session or the seal for the next start.
}

// ---- The restore's admission ----

Status AccountWorkspace::restore_workspace(RestoreCutover cutover) {
  auto done = owned_operation<bool>([cutover = std::move(cutover)](AccountWorkspace& self) -> Result<bool> {
    TransitionRun run(Transition::RestoreAdmission);
    run.restore = &cutover;
    if (self.parts_.services) self.parts_.services->restore_running(true);
    const TransitionOutcome outcome = self.run_transition(run);
    if (self.parts_.services) self.parts_.services->restore_running(false);
    if (outcome.end == End::Finished) return true;
    // The drain could not stop the work: the workspace is as it was, and says why in a sentence.
    if (outcome.failed_at == Step::Drain && !outcome.refused_by_recording && run.was_open) {
      return domain::fail(domain::RestoreError::WorkStillRunning);
    }
    return std::unexpected(*outcome.error);
  });
  if (!done) return std::unexpected(done.error());
  return {};
}

Result<StepEnd> AccountWorkspace::check_restore(TransitionRun& run) {
  run.bound = TRY(bound_security());
  run.owner = run.bound->owner;
  if (!require_owner(*run.owner, true)) return std::unexpected(unavailable());
  if (!parts_.vault->ready()) return std::unexpected(WorkspaceError::vault_locked(std::string(kUnlockRequired)));
  if (run.restore->check) TRY_VOID(run.restore->check(*run.owner));
  return StepEnd::Next;
}

Result<StepEnd> AccountWorkspace::lock_for_restore(TransitionRun& run) {
  TRY_VOID(parts_.vault->lock());
  run.committed = true;
  if (parts_.clear_settings) parts_.clear_settings();
  drained_ = true;
  // The page shows the lock before the cut-over begins.
  if (parts_.app_lock_state) parts_.app_lock_state(true);
  return StepEnd::Next;
}

Result<StepEnd> AccountWorkspace::cut_over(TransitionRun& run) {
  auto [key, head] = std::move(*run.material);
  run.material.reset();
  auto done = run.restore->commit(*run.owner, *run.bound->material, std::move(key), head);
  // Whatever the cut-over did, it leaves the vault closed for the reopening.
  parts_.vault->close_for_security_boundary();
  if (done) return StepEnd::Next;
  if (!done.error().previous_ready) return std::unexpected(done.error().error);
  run.rolled_back = done.error().error;
  return StepEnd::Next;
}

Result<StepEnd> AccountWorkspace::reopen_after_restore(TransitionRun& run) {
  // The unlock takes the workspace exclusively itself.
  run.guard.reset();
  if (!run.rolled_back && parts_.services) parts_.services->cancel_paused_sessions();
  if (auto reopened = security_unlock_under_transition(*run.owner, detail::unix_ms(), std::nullopt, true); !reopened) {
    return std::unexpected(app_lock::to_workspace_error(reopened.error()));
  }
  if (run.rolled_back) return std::unexpected(*run.rolled_back);
  return StepEnd::Next;
}

}  // namespace talvorin::security::account_workspace
