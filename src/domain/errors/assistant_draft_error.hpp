// Why drafting a client document or preparing a session brief is refused.
// Each member's code and sentence are one row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
// Members of this inline namespace are also found in talvorin::domain, next to fail(), which
// accepts an error type only if a to_workspace_error overload exists for it.
inline namespace errors {

// Each member's implicit value is its row number in the table, from ChatPrivate at 0 to
// PreparationUnsupported at 14. A member added in the middle renumbers all those below it, so its
// row belongs at the same place.
enum class AssistantDraftError {
  ChatPrivate,
  ChatMissing,
  NoteVersionTooLarge,
  NoUsableSection,
  HeadingsChanged,
  NoBundleSection,
  SourcesTooLong,
  NoSourcedAnswer,
  UnsupportedRecordContent,
  DraftUnsupported,
  DraftUnsafeContent,
  NoFinalisedNote,
  // The sentence and the Conflict code match AssistantError::BriefOutdated, so the page receives
  // the same result from either. Changing the wording here leaves the other table as it was.
  RecordsChanged,
  PreparationTooLong,
  PreparationUnsupported,
};

// The code separates what the user can correct from what the model got wrong: choices of note,
// chat or sources mostly give Validation, while an answer that came back unsourced, unsupported or
// too long gives ModelUnavailable. SourcesTooLong is therefore Validation, but PreparationTooLong
// is ModelUnavailable.
inline constexpr auto kAssistantDraftErrors = make_error_table<AssistantDraftError>(
    ErrorEntry{AssistantDraftError::ChatPrivate, WorkspaceErrorCode::Validation,
               "End incognito before creating a saved draft."},
    ErrorEntry{AssistantDraftError::ChatMissing, WorkspaceErrorCode::NotFound,
               "Start a regular conversation before drafting."},
    ErrorEntry{AssistantDraftError::NoteVersionTooLarge, WorkspaceErrorCode::Validation,
               "Choose a supported finalised note version."},
    ErrorEntry{AssistantDraftError::NoUsableSection, WorkspaceErrorCode::Validation,
               "This note has no sections available for this document. Choose another finalised note."},
    ErrorEntry{AssistantDraftError::HeadingsChanged, WorkspaceErrorCode::Validation,
               "Use a finalised note with unchanged section headings for a client document."},
    ErrorEntry{AssistantDraftError::NoBundleSection, WorkspaceErrorCode::Validation,
               "Choose a note with a supported source section."},
    ErrorEntry{AssistantDraftError::SourcesTooLong, WorkspaceErrorCode::Validation,
               "Use a shorter note or fewer sources for this workflow."},
    ErrorEntry{AssistantDraftError::NoSourcedAnswer, WorkspaceErrorCode::ModelUnavailable,
               "The workflow did not return a sourced answer."},
    ErrorEntry{AssistantDraftError::UnsupportedRecordContent, WorkspaceErrorCode::ModelUnavailable,
               "The workflow did not return supported record content."},
    ErrorEntry{AssistantDraftError::DraftUnsupported, WorkspaceErrorCode::ModelUnavailable,
               "The draft could not be supported by its source note. Try again."},
    ErrorEntry{AssistantDraftError::DraftUnsafeContent, WorkspaceErrorCode::ModelUnavailable,
               "The draft included unsupported content. Try again."},
    ErrorEntry{AssistantDraftError::NoFinalisedNote, WorkspaceErrorCode::Validation,
               "This client has no finalised note to prepare from."},
    ErrorEntry{AssistantDraftError::RecordsChanged, WorkspaceErrorCode::Conflict,
               "The client records changed. Prepare the brief again."},
    ErrorEntry{AssistantDraftError::PreparationTooLong, WorkspaceErrorCode::ModelUnavailable,
               "The preparation was too long. Try again."},
    ErrorEntry{AssistantDraftError::PreparationUnsupported, WorkspaceErrorCode::ModelUnavailable,
               "The preparation could not be supported by its sources. Try again."});
// Runs while compiling and compares each row's member with its index, so swapping NoSourcedAnswer
// (7) and UnsupportedRecordContent (8) in the table fails the build.
static_assert(kAssistantDraftErrors.complete());

// Reads the sentence without building a WorkspaceError, and can be used in constant expressions.
constexpr std::string_view message(AssistantDraftError error) { return kAssistantDraftErrors.sentence(error); }
// Builds a new error holding the row's code and its own copy of the sentence; fail() wraps this
// value in std::unexpected.
inline WorkspaceError to_workspace_error(AssistantDraftError error) { return kAssistantDraftErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
