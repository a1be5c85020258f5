// Every way the account workspace closes, written down once: each transition is a row of steps
// that one runner (`AccountWorkspace::run_transition`) executes in order, under the locks the
// row names, and each step says what its failure does to the rest of the row. A new step joins
// every row it belongs to here, and a reader finds each transition's order in one place.
//
// The private work the drain stops and the services a sign-out releases are tables of their own
// below, run in their order by the same runner. Constant data, safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "platform/log/log.hpp"

namespace talvorin::security::account_workspace {

// The drain's steps after the recording's own, in the order they run. Each runs even when an
// earlier one failed, so one service that cannot stop leaves none of the others running.
enum class DrainStep : std::uint8_t {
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

// A secured sign-out lets go of the services' workspace state in this order; the first that
// fails leaves the sign-out unfinished (its marker stays for the next start to finish it).
enum class ReleaseStep : std::uint8_t {
  Assistant,    // the running turn and private chats
  Restore,      // a chosen backup (can fail)
  Dictation,    // (can fail)
  VoiceSetup,   // (can fail)
  Search,       //
  Knowledge,    //
  Recording,    // a pending start, finalisations, the capture process (can fail)
  Engine,       // preparation, warm-ups and the engine worker (can fail)
  Edits,        // transcript edits held in memory
  AudioTokens,  //
  Jobs,         // the job table emptied (can fail while a job is still active)
};
inline constexpr ReleaseStep kReleaseSteps[] = {
    ReleaseStep::Assistant, ReleaseStep::Restore,     ReleaseStep::Dictation, ReleaseStep::VoiceSetup,
    ReleaseStep::Search,    ReleaseStep::Knowledge,   ReleaseStep::Recording, ReleaseStep::Engine,
    ReleaseStep::Edits,     ReleaseStep::AudioTokens, ReleaseStep::Jobs,
};

enum class Transition : std::uint8_t {
  Lock,              // the app lock's lock: idle, the lock command, an unlock that could not resume
  VaultFailure,      // the cleanup after a failed audited write, once per failure
  SignOut,           // the clinician's sign-out
  DeferredSignOut,   // one pass of the sign-out a rejected grant asks for once the work is done
  RestoreAdmission,  // a confirmed restore: the work stopped and the vault locked for its cut-over
  OpeningSignOut,    // the opening finishing a sign-out left unfinished or a rejected grant's
  OpeningMismatch,   // the opening signing out an account that does not own this workspace
  SignInSignOut,     // a sign-in finishing a sign-out left unfinished before it starts
};

enum class Step : std::uint8_t {
  CheckOwner,           // the signed-in account is the owner the lock was made for
  RefuseRecording,      // a recording in progress refuses the transition, nothing touched
  WaitForRecording,     // a recording in progress holds the deferred sign-out back
  CheckStillRevoked,    // the grant is still rejected; otherwise there is nothing to sign out
  CheckSignOutPending,  // a sign-out is still left to finish; otherwise the sign-in goes on
  AbortRecording,       // the recording stopped where its saved audio ends, its worker released
  ReleaseDictation,     //
  ReleaseVoiceSetup,    //
  RefuseBusy,           // engine work or a queued or running job refuses the sign-out
  WaitForWork,          // a recording, engine work or such a job holds the deferred sign-out back
  ClearAppLock,         // the app lock uninstalled: no idle lock or unlock runs inside the rest
  CheckRestore,         // the bound owner, its full check, and the backup's owner and state
  Drain,                // the private work stopped (see `DrainStep`); the vault closed for access
  CloseVault,           // closed at the security boundary (a lock records `locked` first)
  TakeExclusiveAccess,  // running workspace work lets go; none starts until the transition ends
  CheckOwnerExclusive,  // the full owner check again, holding the workspace
  ReadRestoreMaterial,  // the current vault key and activity-log head
  LockForRestore,       // the vault locked, the drain counted, the page told it is locked
  CutOver,              // the restore's cut-over; a roll-back is kept for the reopening
  ReopenAfterRestore,   // the restored sessions' jobs cancelled, then the staged unlock
  SignOutAccount,       // seal, vault lock, journal, the releases, the account, the seal removed
};

// What a failing step does to its row. Whatever the row, a drain that a recording refused before
// it touched anything ends the transition with the recording's refusal (the deferred sign-out
// waits instead), and a transition that ends before it committed (the sign-out sealed, the vault
// locked for a cut-over) puts the workspace back as it was: the app lock it uninstalled is
// installed again, and an open workspace that its drain closed for access takes commands again
// with its paused work resumed.
enum class OnFailure : std::uint8_t {
  Stop,             // the transition ends with the step's error
  Keep,             // the first such error is kept, the rest still run, the row answers it
  Cleanup,          // the vault-failure cleanup is scheduled and the transition ends
  CleanupIfClosed,  // ends; a drain that failed on a vault already closed schedules the cleanup
};

struct StepRule {
  Step step;
  OnFailure on_failure;
};

// The workspace's two locks a row runs under (the account lock first when both).
struct RowLocks {
  bool account = false;
  bool operation = false;
};

struct TransitionRow {
  Transition transition;
  RowLocks locks;
  std::span<const StepRule> steps;
};

// One step a line, in the order each row runs them.
// clang-format off
namespace rows {

using enum Step;
using enum OnFailure;

inline constexpr StepRule kLock[] = {
    {CheckOwner, Stop},
    {RefuseRecording, Stop},
    {Drain, Keep},
    {CloseVault, Keep},
};
// No `locked` entry is recorded: nobody asked for this lock.
inline constexpr StepRule kVaultFailure[] = {
    {AbortRecording, Keep},
    {Drain, Keep},
    {CloseVault, Keep},
};
inline constexpr StepRule kSignOut[] = {
    {RefuseRecording, Stop},
    {ReleaseDictation, Stop},
    {ReleaseVoiceSetup, Stop},
    {RefuseBusy, Stop},
    {ClearAppLock, Stop},
    {Drain, CleanupIfClosed},
    {TakeExclusiveAccess, Stop},
    {SignOutAccount, Stop},
};
// A sign-out the account asks for goes on past a service that did not stop: its own release tries
// that service again, and a sign-out left unfinished is finished at the sign-in card, where a
// lock that refuses a rejected grant could never open.
inline constexpr StepRule kDeferredSignOut[] = {
    {CheckStillRevoked, Stop},
    {WaitForRecording, Stop},
    {ReleaseDictation, Stop},
    {ReleaseVoiceSetup, Stop},
    {WaitForWork, Stop},
    {ClearAppLock, Stop},
    {Drain, Keep},
    {TakeExclusiveAccess, Stop},
    {CheckStillRevoked, Stop},
    {SignOutAccount, Stop},
};
// A drain that fails leaves the open workspace as it was, with a sentence; the vault-failure
// cleanup follows a failure once the workspace is held for the cut-over.
inline constexpr StepRule kRestoreAdmission[] = {
    {CheckRestore, Stop},
    {RefuseRecording, Stop},
    {Drain, CleanupIfClosed},
    {TakeExclusiveAccess, Stop},
    {CheckOwnerExclusive, Cleanup},
    {ReadRestoreMaterial, Cleanup},
    {LockForRestore, Cleanup},
    {CutOver, Stop},
    {ReopenAfterRestore, Stop},
};
// A drain that cannot stop the work ends the finishing sign-out with its sentence: nothing is
// signed out under running work, and the next opening or sign-in tries again.
inline constexpr StepRule kOpeningSignOut[] = {
    {ClearAppLock, Stop},
    {Drain, CleanupIfClosed},
    {TakeExclusiveAccess, Stop},
    {SignOutAccount, Stop},
};
inline constexpr StepRule kOpeningMismatch[] = {
    {ClearAppLock, Stop},
    {TakeExclusiveAccess, Stop},
    {SignOutAccount, Stop},
};
inline constexpr StepRule kSignInSignOut[] = {
    {ClearAppLock, Stop},
    {CheckSignOutPending, Stop},
    {Drain, CleanupIfClosed},
    {TakeExclusiveAccess, Stop},
    {CheckSignOutPending, Stop},
    {SignOutAccount, Stop},
};

// clang-format on
}  // namespace rows

inline constexpr TransitionRow kTransitions[] = {
    {Transition::Lock, {false, true}, rows::kLock},
    {Transition::VaultFailure, {true, true}, rows::kVaultFailure},
    {Transition::SignOut, {true, false}, rows::kSignOut},
    {Transition::DeferredSignOut, {true, false}, rows::kDeferredSignOut},
    {Transition::RestoreAdmission, {true, true}, rows::kRestoreAdmission},
    {Transition::OpeningSignOut, {true, false}, rows::kOpeningSignOut},
    {Transition::OpeningMismatch, {true, false}, rows::kOpeningMismatch},
    {Transition::SignInSignOut, {true, false}, rows::kSignInSignOut},
};

constexpr const TransitionRow& row_of(Transition transition) {
  return kTransitions[static_cast<std::size_t>(transition)];
}

constexpr bool rows_in_order() {
  for (std::size_t i = 0; i < std::size(kTransitions); ++i) {
    if (kTransitions[i].transition != static_cast<Transition>(i)) return false;
  }
  return true;
}
static_assert(rows_in_order());

platform::log::Token log_name(Transition transition);
platform::log::Token log_name(Step step);
platform::log::Token log_name(DrainStep step);
platform::log::Token log_name(ReleaseStep step);

}  // namespace talvorin::security::account_workspace
