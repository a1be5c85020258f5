// Why an assistant record, input or stored conversation is refused.
// Each member's code and sentence are one row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
// The overloads of message and to_workspace_error are declared beside the enumeration, so a call
// with an AssistantError finds them by its argument's type, even from a template that was defined
// earlier.
inline namespace errors {

// The order here is the order of the table: ProofUncheckable is 0 and BriefInputsUncheckable is
// 32. The values shift whenever a member is inserted or removed, so they identify a row only
// within one build and make a poor choice for anything stored.
enum class AssistantError {
  ProofUncheckable,
  MessageTooLong,
  MessageEmpty,
  MessageControl,
  ChatTitleEmpty,
  RecipientInvalid,
  NoteVersionInvalid,
  ReferralReasonMissing,
  ReferralReasonInvalid,
  SourcesChanged,
  // The failed saves of messages, sources and drafts in this enumeration are reported as
  // Validation, unlike ActivityLogError::NotSaved, which is Internal. Code that branches on the
  // code sees them as refused input.
  MessageNotSaved,
  SourcesNotSaved,
  // RequestStopped and LookupStopped are the two members with the Cancelled code, which lets a
  // caller tell a stopped operation from a failed one without comparing sentences.
  RequestStopped,
  UnlockFirst,
  LookupStopped,
  // Uses the same code and sentence as AssistantDraftError::RecordsChanged, although the two are
  // separate types with separate tables.
  BriefOutdated,
  ChatDeleted,
  DraftProvenanceNotSaved,
  DraftDocumentNotSaved,
  DraftSourcesNotSaved,
  DraftTooLarge,
  DraftSourceUnverified,
  DraftUnavailable,
  SettingsUnreadable,
  // SettingsRevisionMissing and SettingsRevisionOverflow show the same sentence and differ in
  // code: Validation for the first, Conflict for the second. A log token picked by matching the
  // sentence cannot tell which of them occurred.
  SettingsRevisionMissing,
  SettingsRevisionOverflow,
  SettingsMoved,
  NotPreparation,
  ProofUnavailable,
  TooManySources,
  SessionArchived,
  ClientArchived,
  BriefInputsUncheckable,
};

// ErrorEntry's type argument is deduced from the member that opens each row, and the table's
// length from the number of rows. Lookup then goes by position: DraftTooLarge has value 20, so
// entries[20] must be its row. The archive refusals, SessionArchived and ClientArchived, are
// Conflict because the records exist but are in the wrong state, while deleted chats and
// unavailable drafts or proofs are NotFound.
inline constexpr auto kAssistantErrors = make_error_table<AssistantError>(
    ErrorEntry{AssistantError::ProofUncheckable, WorkspaceErrorCode::Internal,
               "The source proof could not be checked."},
    ErrorEntry{AssistantError::MessageTooLong, WorkspaceErrorCode::Validation, "Use a shorter assistant message."},
    ErrorEntry{AssistantError::MessageEmpty, WorkspaceErrorCode::Validation, "Write a message before sending it."},
    ErrorEntry{AssistantError::MessageControl, WorkspaceErrorCode::Validation,
               "Remove unsupported control characters from the message."},
    ErrorEntry{AssistantError::ChatTitleEmpty, WorkspaceErrorCode::Validation, "Enter a chat title."},
    ErrorEntry{AssistantError::RecipientInvalid, WorkspaceErrorCode::Validation,
               "Shorten the recipient details and remove unsupported characters."},
    ErrorEntry{AssistantError::NoteVersionInvalid, WorkspaceErrorCode::Validation,
               "Choose a saved finalised note version."},
    ErrorEntry{AssistantError::ReferralReasonMissing, WorkspaceErrorCode::Validation, "Enter the reason for referral."},
    ErrorEntry{AssistantError::ReferralReasonInvalid, WorkspaceErrorCode::Validation,
               "Shorten the referral reason and remove unsupported characters."},
    ErrorEntry{AssistantError::SourcesChanged, WorkspaceErrorCode::Conflict,
               "The source records changed. Start a new conversation with the current records."},
    ErrorEntry{AssistantError::MessageNotSaved, WorkspaceErrorCode::Validation,
               "The assistant message could not be saved."},
    ErrorEntry{AssistantError::SourcesNotSaved, WorkspaceErrorCode::Validation,
               "The assistant sources could not be saved."},
    ErrorEntry{AssistantError::RequestStopped, WorkspaceErrorCode::Cancelled, "The assistant request stopped."},
    ErrorEntry{AssistantError::UnlockFirst, WorkspaceErrorCode::VaultLocked,
               "Unlock Talvorin before using the assistant."},
    ErrorEntry{AssistantError::LookupStopped, WorkspaceErrorCode::Cancelled,
               "The record lookup stopped. Try a narrower question."},
    ErrorEntry{AssistantError::BriefOutdated, WorkspaceErrorCode::Conflict,
               "The client records changed. Prepare the brief again."},
    ErrorEntry{AssistantError::ChatDeleted, WorkspaceErrorCode::NotFound, "This assistant conversation was deleted."},
    ErrorEntry{AssistantError::DraftProvenanceNotSaved, WorkspaceErrorCode::Validation,
               "The draft provenance could not be saved."},
    ErrorEntry{AssistantError::DraftDocumentNotSaved, WorkspaceErrorCode::Validation,
               "The draft document could not be saved."},
    ErrorEntry{AssistantError::DraftSourcesNotSaved, WorkspaceErrorCode::Validation,
               "The draft sources could not be saved."},
    ErrorEntry{AssistantError::DraftTooLarge, WorkspaceErrorCode::Validation, "Use a shorter draft document."},
    ErrorEntry{AssistantError::DraftSourceUnverified, WorkspaceErrorCode::Validation,
               "The draft source could not be verified."},
    ErrorEntry{AssistantError::DraftUnavailable, WorkspaceErrorCode::NotFound, "This assistant draft is unavailable."},
    ErrorEntry{AssistantError::SettingsUnreadable, WorkspaceErrorCode::VaultUnreadable,
               "Assistant settings could not be read."},
    ErrorEntry{AssistantError::SettingsRevisionMissing, WorkspaceErrorCode::Validation,
               "Reload Assistant settings before saving."},
    ErrorEntry{AssistantError::SettingsRevisionOverflow, WorkspaceErrorCode::Conflict,
               "Reload Assistant settings before saving."},
    ErrorEntry{AssistantError::SettingsMoved, WorkspaceErrorCode::Conflict,
               "Settings changed in another operation. Reload settings and try again."},
    ErrorEntry{AssistantError::NotPreparation, WorkspaceErrorCode::Validation, "Choose a session preparation."},
    ErrorEntry{AssistantError::ProofUnavailable, WorkspaceErrorCode::NotFound,
               "This saved source proof is unavailable. Open the current session."},
    ErrorEntry{AssistantError::TooManySources, WorkspaceErrorCode::Validation,
               "Use fewer records in this assistant conversation."},
    ErrorEntry{AssistantError::SessionArchived, WorkspaceErrorCode::Conflict,
               "Restore this session before using it with the assistant."},
    ErrorEntry{AssistantError::ClientArchived, WorkspaceErrorCode::Conflict,
               "Restore the client before preparing a brief."},
    ErrorEntry{AssistantError::BriefInputsUncheckable, WorkspaceErrorCode::Internal,
               "The brief inputs could not be checked."});
// With this many rows a misplaced one is hard to spot by eye. The check walks them in order and
// fails the build at the first whose member is not equal to its index, for example if the rows for
// SettingsMoved (26) and NotPreparation (27) trade places.
static_assert(kAssistantErrors.complete());

// Returns a view into the table's constant text, so nothing is allocated and the caller has
// nothing to keep alive.
constexpr std::string_view message(AssistantError error) { return kAssistantErrors.sentence(error); }
// Loses the member: the result holds just the code and the sentence. Code that must tell
// SettingsRevisionOverflow from SettingsMoved, both Conflict, has to do so before this conversion.
inline WorkspaceError to_workspace_error(AssistantError error) { return kAssistantErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
