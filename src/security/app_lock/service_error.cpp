/*
 * Turns a LockServiceError into the sentence the user reads and into the WorkspaceError handed to
 * the page. The kind drives both through two separate switches: one builds the text, filling in
 * the method's display word or the wait where the kind needs them, and the other picks the code
 * and attaches that same text. Nothing here keeps state. A new kind needs a case in both switches,
 * or it ends up with the general text and the Internal code.
 */
#include "security/app_lock/service_error.hpp"

#include "domain/errors/workspace_storage_error.hpp"

namespace talvorin::security::app_lock {

// Reads `method` just for the two mismatch kinds and the refused password, and `wait_seconds` just
// for SecretMismatchWait: with 30 there, the text ends in "Try again in 30 seconds."
std::string LockServiceError::message() const {
  using K = Kind;
  switch (kind) {
    case K::Busy:
      return "The app lock is busy. Wait for the current request to finish.";
    case K::Unavailable:
      return "The app lock is unavailable. Try again.";
    case K::IncompatiblePreview:
      return "This preview needs a separate development workspace. Open your existing workspace with a "
             "compatible preview.";
    case K::SecretMismatch:
      return "That " + std::string(domain::app_lock::display_word(method)) + " didn't match. Try again.";
    case K::SecretMismatchWait:
      return "That " + std::string(domain::app_lock::display_word(method)) + " didn't match. Try again in " +
             std::to_string(wait_seconds) + " seconds.";
    case K::AccountAuthenticationRequired:
      return "Use your computer account password to unlock Talvorin.";
    case K::RecordingRunning:
      return "Finish the recording before locking Talvorin.";
    case K::NotConfigured:
      return "Set up an app lock first.";
    case K::InvalidSettings:
      return "The app lock settings are invalid.";
    case K::AuthenticationCancelled:
      return "Authentication was cancelled. Try again.";
    case K::AccountPasswordRefused:
      // With the method Off there is no app-lock secret to fall back on, so this text must not
      // offer one.
      if (method == domain::app_lock::AppLockMethod::Off) {
        return "Your computer account password wasn't accepted. Type the password you sign in to this computer "
               "with, then try again.";
      }
      return "Your computer account password wasn't accepted. Try it again, or use your " +
             std::string(domain::app_lock::display_word(method)) + " instead.";
    case K::SavedButUnverified:
      return "The lock settings were saved, but the activity log could not be verified. Unlock Talvorin to "
             "continue.";
    case K::DiskFull:
      return std::string(domain::message(domain::WorkspaceStorageError::DiskFull));
  }
  // Reached only if `kind` holds a value outside the enumerators, because each case above returns.
  return "The app lock is unavailable. Try again.";
}

WorkspaceError to_workspace_error(const LockServiceError& error) {
  using K = LockServiceError::Kind;
  // Keeps its value only when no case below matches.
  WorkspaceErrorCode code = WorkspaceErrorCode::Internal;
  switch (error.kind) {
    case K::Busy:
    case K::RecordingRunning:
    case K::NotConfigured:
      code = WorkspaceErrorCode::Conflict;
      break;
    case K::Unavailable:
    case K::SavedButUnverified:
    case K::DiskFull:
      code = WorkspaceErrorCode::VaultError;
      break;
    case K::IncompatiblePreview:
      code = WorkspaceErrorCode::SchemaMismatch;
      break;
    case K::SecretMismatch:
    case K::SecretMismatchWait:
    case K::AccountAuthenticationRequired:
      code = WorkspaceErrorCode::VaultLocked;
      break;
    case K::InvalidSettings:
    case K::AccountPasswordRefused:  // not vault_locked: the page must stay where the user typed it
      code = WorkspaceErrorCode::Validation;
      break;
    case K::AuthenticationCancelled:
      code = WorkspaceErrorCode::Cancelled;
      break;
  }
  return WorkspaceError(code, error.message());
}

}  // namespace talvorin::security::app_lock
