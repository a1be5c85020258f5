// Why notes settings cannot be read or saved.
// Each member's code and sentence are one row of the table below; constant, safe from any thread.
#pragma once

#include <string_view>

#include "domain/error_table.hpp"

namespace talvorin::domain {
inline namespace errors {

enum class NotesSettingsError {
  NoteFormatGone,
  RevisionMissing,
  RevisionMoved,
};

inline constexpr auto kNotesSettingsErrors =
    make_error_table<NotesSettingsError>(ErrorEntry{NotesSettingsError::NoteFormatGone, WorkspaceErrorCode::NotFound,
                                                    "This note format is no longer available. Choose another."},
                                         ErrorEntry{NotesSettingsError::RevisionMissing, WorkspaceErrorCode::Validation,
                                                    "Reload notes settings before saving."},
                                         ErrorEntry{NotesSettingsError::RevisionMoved, WorkspaceErrorCode::Conflict,
                                                    "Reload notes settings before saving."});
static_assert(kNotesSettingsErrors.complete());

constexpr std::string_view message(NotesSettingsError error) { return kNotesSettingsErrors.sentence(error); }
inline WorkspaceError to_workspace_error(NotesSettingsError error) { return kNotesSettingsErrors.to_error(error); }

}  // namespace errors
}  // namespace talvorin::domain
