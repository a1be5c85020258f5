// Why a transcript cannot be read or changed as asked.
// Each member's code and sentence are one row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
inline namespace errors {

enum class TranscriptError {
  LineMissing,
  SpeakerNotInSession,
  NotGenerated,
  ReplacementKeepsConfidence,
  RefinementFoundNoWords,
  AnnotationsNotSaved,
};

inline constexpr auto kTranscriptErrors = make_error_table<TranscriptError>(
    ErrorEntry{TranscriptError::LineMissing, WorkspaceErrorCode::NotFound, "Transcript line does not exist."},
    ErrorEntry{TranscriptError::SpeakerNotInSession, WorkspaceErrorCode::Validation,
               "Selected speaker is not part of this session."},
    ErrorEntry{TranscriptError::NotGenerated, WorkspaceErrorCode::NotFound,
               "Transcript has not been generated for this session yet."},
    ErrorEntry{TranscriptError::ReplacementKeepsConfidence, WorkspaceErrorCode::Validation,
               "A vocabulary replacement cannot retain the original word's confidence."},
    ErrorEntry{TranscriptError::RefinementFoundNoWords, WorkspaceErrorCode::Conflict,
               "Refinement found no words. Your live transcript is kept."},
    ErrorEntry{TranscriptError::AnnotationsNotSaved, WorkspaceErrorCode::Internal,
               "Vocabulary annotations could not be saved."});
static_assert(kTranscriptErrors.complete());

constexpr std::string_view message(TranscriptError error) { return kTranscriptErrors.sentence(error); }
inline WorkspaceError to_workspace_error(TranscriptError error) { return kTranscriptErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
