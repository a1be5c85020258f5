// Why saved vocabulary or the clinician profile cannot be used.
// Each member's code and sentence are one row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
inline namespace errors {

enum class VocabularyError {
  ProfileUnavailable,
  OverLimit,
  EntryUnreadable,
  LanguageUnsupported,
};

inline constexpr auto kVocabularyErrors = make_error_table<VocabularyError>(
    ErrorEntry{VocabularyError::ProfileUnavailable, WorkspaceErrorCode::NotFound,
               "The clinician profile is unavailable."},
    ErrorEntry{VocabularyError::OverLimit, WorkspaceErrorCode::VaultError, "Saved vocabulary exceeds its limit."},
    ErrorEntry{VocabularyError::EntryUnreadable, WorkspaceErrorCode::VaultError, "Saved vocabulary could not be read."},
    ErrorEntry{VocabularyError::LanguageUnsupported, WorkspaceErrorCode::VaultError,
               "The saved speech language is unsupported."});
static_assert(kVocabularyErrors.complete());

constexpr std::string_view message(VocabularyError error) { return kVocabularyErrors.sentence(error); }
inline WorkspaceError to_workspace_error(VocabularyError error) { return kVocabularyErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
