/*
 * Pins what leaves the program when something fails: the code words, the JSON form, the printed
 * text, and the sentences shown for app lock failures. Most tests build an error with a named
 * constructor and compare its exact output, so a change to a word or sentence has to be made here
 * as well. The last test starts from the app lock's own error type and follows its conversion into
 * a WorkspaceError.
 */
#include "core/ipc/workspace_error.hpp"

#include <gtest/gtest.h>

#include "security/app_lock/service_error.hpp"

namespace talvorin {
namespace {

using core::ipc::WorkspaceErrorCode;

// Ties each listed code to one word in three places: as_str, parse_code and the JSON "code" field.
// If they drifted apart, a word written by one could not be read by another.
TEST(WorkspaceError, EveryCodeSerialisesToItsWordAndParsesBack) {
  struct Case {
    WorkspaceErrorCode code;
    const char* word;
  };
  // The table is kept by hand and the loop sees only its rows, so a new code is not covered until
  // it gets one.
  const Case cases[] = {
      {WorkspaceErrorCode::UnauthorizedWindow, "unauthorized_window"},
      {WorkspaceErrorCode::AccountRequired, "account_required"},
      {WorkspaceErrorCode::AccountMismatch, "account_mismatch"},
      {WorkspaceErrorCode::VaultLocked, "vault_locked"},
      {WorkspaceErrorCode::KeyMissing, "key_missing"},
      {WorkspaceErrorCode::VaultUnreadable, "vault_unreadable"},
      {WorkspaceErrorCode::SchemaMismatch, "schema_mismatch"},
      {WorkspaceErrorCode::VaultError, "vault_error"},
      {WorkspaceErrorCode::Validation, "validation"},
      {WorkspaceErrorCode::NotFound, "not_found"},
      {WorkspaceErrorCode::Conflict, "conflict"},
      {WorkspaceErrorCode::ConsentRequired, "consent_required"},
      {WorkspaceErrorCode::ModelUnavailable, "model_unavailable"},
      {WorkspaceErrorCode::AudioUnsupported, "audio_unsupported"},
      {WorkspaceErrorCode::AudioTooLong, "audio_too_long"},
      {WorkspaceErrorCode::AudioTooLarge, "audio_too_large"},
      {WorkspaceErrorCode::AudioUnreadable, "audio_unreadable"},
      {WorkspaceErrorCode::AudioOutputMuted, "audio_output_muted"},
      {WorkspaceErrorCode::Cancelled, "cancelled"},
      {WorkspaceErrorCode::Internal, "internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(core::ipc::as_str(c.code), c.word);
    EXPECT_EQ(core::ipc::parse_code(c.word), c.code);
    EXPECT_EQ(WorkspaceError(c.code, "x").to_json()["code"], c.word);
  }
  // Parsing is case-sensitive, and an unknown word gives no value instead of falling back to some
  // code.
  EXPECT_FALSE(core::ipc::parse_code("Validation").has_value());
}

// The correction stays on the error object for callers inside the program and is left out of the
// JSON. Comparing the whole dumped string fixes the key order too, and would catch an extra field.
TEST(WorkspaceError, JsonHasExactlyCodeThenMessageEvenWithACorrection) {
  auto error = WorkspaceError::model_unavailable("The answer was refused.")
                   .with_assistant_correction(core::ipc::AssistantCorrection::Anchors);
  EXPECT_EQ(error.to_json().dump(), R"({"code":"model_unavailable","message":"The answer was refused."})");
  EXPECT_TRUE(error.assistant_correction().has_value());
}

TEST(WorkspaceError, DisplayTextIsTheMessageAlone) {
  EXPECT_EQ(WorkspaceError::audio_too_long().to_string(), "Choose a recording shorter than 2.5 hours.");
  EXPECT_EQ(WorkspaceError::audio_too_long().code(), WorkspaceErrorCode::AudioTooLong);
  EXPECT_EQ(WorkspaceError::audio_unreadable().to_string(), "This file couldn't be read as audio.");
  std::ostringstream out;
  // Streaming an error prints the same bare message as to_string, with neither code nor quotes.
  // Assertions elsewhere that stream an error therefore show only its sentence.
  out << WorkspaceError::validation("Enter the client's full name.");
  EXPECT_EQ(out.str(), "Enter the client's full name.");
}

// The constructors here take the caller's message and set the code themselves. They pass the
// message on unchanged and attach no correction; one is present only when
// with_assistant_correction adds it, as above.
TEST(WorkspaceError, ConstructorsCarryTheirCodes) {
  struct Case {
    WorkspaceError error;
    WorkspaceErrorCode code;
  };
  const Case cases[] = {
      {WorkspaceError::validation("m"), WorkspaceErrorCode::Validation},
      {WorkspaceError::key_missing("m"), WorkspaceErrorCode::KeyMissing},
      {WorkspaceError::vault_locked("m"), WorkspaceErrorCode::VaultLocked},
      {WorkspaceError::vault("m"), WorkspaceErrorCode::VaultError},
      {WorkspaceError::not_found("m"), WorkspaceErrorCode::NotFound},
      {WorkspaceError::conflict("m"), WorkspaceErrorCode::Conflict},
      {WorkspaceError::model_unavailable("m"), WorkspaceErrorCode::ModelUnavailable},
      {WorkspaceError::cancelled("m"), WorkspaceErrorCode::Cancelled},
      {WorkspaceError::internal("m"), WorkspaceErrorCode::Internal},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.error.code(), c.code);
    EXPECT_EQ(c.error.message(), "m");
    EXPECT_FALSE(c.error.assistant_correction().has_value());
  }
}

TEST(WorkspaceError, DatabaseFailuresNeverShowTheDatabaseText) {
  // The call takes no argument, so the caller has no way to hand over the database's own text and
  // the sentence is fixed.
  auto error = WorkspaceError::from_database_failure();
  EXPECT_EQ(error.code(), WorkspaceErrorCode::VaultError);
  EXPECT_EQ(error.message(), "Talvorin couldn't read or save your data. Try again.");
}

TEST(WorkspaceError, DebugFormListsCodeMessageAndCorrection) {
  // Unlike the JSON, this form names the code by its enumerator, Conflict and not "conflict",
  // quotes the message, and shows the missing correction as None.
  EXPECT_EQ(WorkspaceError::conflict("Busy.").debug_string(),
            R"(WorkspaceError { code: Conflict, message: "Busy.", assistant_correction: None })");
}

TEST(LockServiceErrorConversion, EachVariantHasItsCodeAndSentence) {
  using K = security::app_lock::LockServiceError::Kind;
  using domain::app_lock::AppLockMethod;
  // The error is built from a kind and, where the row gives them, a lock method and a wait in
  // seconds. The rows that leave these out have sentences that mention neither.
  struct Case {
    security::app_lock::LockServiceError error;
    WorkspaceErrorCode code;
    const char* message;
  };
  // For a mismatch the method picks the noun: Password gives "That password", Pin gives "That
  // PIN", and Off falls back to "That app lock". The waiting kind also puts its number in the
  // sentence, so Pin with 30 ends in "Try again in 30 seconds." Several kinds share one code, so
  // the sentence is what tells them apart.
  const Case cases[] = {
      {{K::Busy}, WorkspaceErrorCode::Conflict, "The app lock is busy. Wait for the current request to finish."},
      {{K::Unavailable}, WorkspaceErrorCode::VaultError, "The app lock is unavailable. Try again."},
      {{K::IncompatiblePreview},
       WorkspaceErrorCode::SchemaMismatch,
       "This preview needs a separate development workspace. Open your existing workspace with a compatible "
       "preview."},
      {{K::SecretMismatch, AppLockMethod::Password},
       WorkspaceErrorCode::VaultLocked,
       "That password didn't match. Try again."},
      {{K::SecretMismatchWait, AppLockMethod::Pin, 30},
       WorkspaceErrorCode::VaultLocked,
       "That PIN didn't match. Try again in 30 seconds."},
      {{K::SecretMismatch, AppLockMethod::Off},
       WorkspaceErrorCode::VaultLocked,
       "That app lock didn't match. Try again."},
      {{K::AccountAuthenticationRequired},
       WorkspaceErrorCode::VaultLocked,
       "Use your computer account password to unlock Talvorin."},
      {{K::RecordingRunning}, WorkspaceErrorCode::Conflict, "Finish the recording before locking Talvorin."},
      {{K::NotConfigured}, WorkspaceErrorCode::Conflict, "Set up an app lock first."},
      {{K::InvalidSettings}, WorkspaceErrorCode::Validation, "The app lock settings are invalid."},
      {{K::AuthenticationCancelled}, WorkspaceErrorCode::Cancelled, "Authentication was cancelled. Try again."},
      {{K::SavedButUnverified},
       WorkspaceErrorCode::VaultError,
       "The lock settings were saved, but the activity log could not be verified. Unlock Talvorin to continue."},
  };
  for (const Case& c : cases) {
    // The message serves as the trace because codes repeat between rows and would not identify the
    // failing one.
    SCOPED_TRACE(c.message);
    auto converted = security::app_lock::to_workspace_error(c.error);
    EXPECT_EQ(converted.code(), c.code);
    EXPECT_EQ(converted.message(), c.message);
  }
}

}  // namespace
}  // namespace talvorin
