// Why the workspace's encrypted storage cannot be prepared, opened or left.
// Each member's code and sentence are one row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
// Being inline, this namespace adds nothing to the names callers write, while message and
// to_workspace_error stay overloads told apart by their enum argument.
inline namespace errors {

// Members that look alike differ in what the user is told or in the code sent along. NotDecrypted
// and NotOpened share a code but not a sentence; KeyMissing and KeyUnavailable differ in both.
// Keep them apart when mapping a new failure.
enum class WorkspaceStorageError {
  CannotPrepare,
  CannotSecure,
  CannotOpen,
  CipherUnavailable,
  CipherVersionEmpty,
  NotDecrypted,
  NotOpened,
  KeyMissing,
  KeyUnavailable,
  SearchStorage,
  SecurityStorage,
  ConsentStorage,
  AccountBindingUnreadable,
  SecurityIdentityUnavailable,
  AccountUnconfirmed,
  RecordingBeforeSignOut,
  ProcessingBeforeSignOut,
  NotInspected,
  MediaCheckpointBusy,
  DiskFull,
  DiskFullRetry,
};

// The code groups the rows for callers that branch on it. VaultUnreadable covers a database or
// account binding that could not be read, KeyMissing a vault whose key is gone, and VaultLocked a
// key that unlocking the credential store may bring back. Conflict covers work that must end
// before sign-out, and Validation an identity or account that cannot be confirmed. The other rows,
// both full-disk ones included, are VaultError.
inline constexpr auto kWorkspaceStorageErrors = make_error_table<WorkspaceStorageError>(
    ErrorEntry{WorkspaceStorageError::CannotPrepare, WorkspaceErrorCode::VaultError,
               "Talvorin couldn't prepare its local storage."},
    ErrorEntry{WorkspaceStorageError::CannotSecure, WorkspaceErrorCode::VaultError,
               "Talvorin couldn't secure its local storage."},
    ErrorEntry{WorkspaceStorageError::CannotOpen, WorkspaceErrorCode::VaultError,
               "Talvorin couldn't open its local storage."},
    ErrorEntry{WorkspaceStorageError::CipherUnavailable, WorkspaceErrorCode::VaultError,
               "SQLCipher encryption is unavailable in this build."},
    ErrorEntry{WorkspaceStorageError::CipherVersionEmpty, WorkspaceErrorCode::VaultError,
               "SQLCipher reported an empty cipher version."},
    ErrorEntry{WorkspaceStorageError::NotDecrypted, WorkspaceErrorCode::VaultUnreadable,
               "Vault database could not be decrypted with the stored key."},
    ErrorEntry{WorkspaceStorageError::NotOpened, WorkspaceErrorCode::VaultUnreadable,
               "Vault database could not be opened with the stored key."},
    ErrorEntry{WorkspaceStorageError::KeyMissing, WorkspaceErrorCode::KeyMissing,
               "Encrypted vault exists on disk, but its key is missing from the system keyring."},
    ErrorEntry{WorkspaceStorageError::KeyUnavailable, WorkspaceErrorCode::VaultLocked,
               "The vault key is unavailable. Unlock the system credential store and try again."},
    ErrorEntry{WorkspaceStorageError::SearchStorage, WorkspaceErrorCode::VaultError,
               "The search storage could not be created."},
    ErrorEntry{WorkspaceStorageError::SecurityStorage, WorkspaceErrorCode::VaultError,
               "The security storage could not be created."},
    ErrorEntry{WorkspaceStorageError::ConsentStorage, WorkspaceErrorCode::VaultError,
               "The consent storage could not be created."},
    ErrorEntry{WorkspaceStorageError::AccountBindingUnreadable, WorkspaceErrorCode::VaultUnreadable,
               "The workspace's account binding could not be read."},
    ErrorEntry{WorkspaceStorageError::SecurityIdentityUnavailable, WorkspaceErrorCode::Validation,
               "The local security identity is unavailable."},
    ErrorEntry{WorkspaceStorageError::AccountUnconfirmed, WorkspaceErrorCode::Validation,
               "The signed-in account could not be confirmed."},
    ErrorEntry{WorkspaceStorageError::RecordingBeforeSignOut, WorkspaceErrorCode::Conflict,
               "Finish the recording before signing out."},
    ErrorEntry{WorkspaceStorageError::ProcessingBeforeSignOut, WorkspaceErrorCode::Conflict,
               "Wait for workspace processing to finish before signing out."},
    ErrorEntry{WorkspaceStorageError::NotInspected, WorkspaceErrorCode::VaultError,
               "The workspace could not be inspected."},
    ErrorEntry{WorkspaceStorageError::MediaCheckpointBusy, WorkspaceErrorCode::VaultError, "Media checkpoint is busy."},
    ErrorEntry{WorkspaceStorageError::DiskFull, WorkspaceErrorCode::VaultError,
               "The disk is full. Free some space, then unlock Talvorin."},
    ErrorEntry{WorkspaceStorageError::DiskFullRetry, WorkspaceErrorCode::VaultError,
               "The disk is full. Free some space, then try again."});
// Checks the table at compile time, so a change to the enum or the rows that complete() rejects
// does not build.
static_assert(kWorkspaceStorageErrors.complete());

// For callers that need only the words; the code is dropped here.
constexpr std::string_view message(WorkspaceStorageError error) { return kWorkspaceStorageErrors.sentence(error); }
// Use this form when the receiver also acts on the code: KeyUnavailable arrives as VaultLocked,
// not as the VaultError most storage failures carry.
inline WorkspaceError to_workspace_error(WorkspaceStorageError error) {
  return kWorkspaceStorageErrors.to_error(error);
}
// Whether an error is the full disk's (the workspace locked, or still open), which a caller
// passes on rather than its own sentence.
inline bool is_disk_full(const WorkspaceError& error) {
  // The code alone cannot decide this, because CannotOpen and others are VaultError too, so whole
  // errors are compared. Both sides come from the same table, so rewording a row needs no change
  // here. The two rows differ in their advice: DiskFull says to unlock Talvorin after freeing
  // space, DiskFullRetry to try again. A further full-disk row would have to be added to this
  // test.
  return error == to_workspace_error(WorkspaceStorageError::DiskFull) ||
         error == to_workspace_error(WorkspaceStorageError::DiskFullRetry);
}

}  // namespace errors
}  // namespace talvorin::domain
