/*
 * Takes the page's settings through two stages: `from_json` settles shape and types, then
 * `validate` applies the rules on values and returns a separate type, so code that accepts
 * ValidatedWorkspaceSettings cannot be handed the raw input by mistake.
 */
#include "domain/workspace/workspace_inputs.hpp"

#include "core/base/try.hpp"
#include "domain/single_line.hpp"

namespace talvorin::domain::workspace {

using domain::Decoded;
using nlohmann::json;

Decoded<SaveWorkspaceSettings> SaveWorkspaceSettings::from_json(const json& value) {
  const auto reader = TRY(domain::FieldReader::open(
      value, {{"role"}, {"sessionDefaults"}, {"noteDefaults"}, {"expectedRevision"}}, domain::UnknownKeys::Ignore));
  SaveWorkspaceSettings out;
  out.role = TRY(reader.string("role"));
  out.session_defaults = TRY(SessionDefaults::from_json(*TRY(reader.required("sessionDefaults"))));
  out.note_defaults = TRY(notes::NoteDefaults::from_json(*TRY(reader.required("noteDefaults"))));
  out.expected_revision = TRY(reader.int64("expectedRevision"));
  return out;
}

Result<ValidatedWorkspaceSettings> SaveWorkspaceSettings::validate() const {
  // Revisions start at 1, so the struct's default of 0 is refused too.
  if (expected_revision < 1) {
    return std::unexpected(WorkspaceError::validation("Settings revision must be a positive integer."));
  }
  std::string cleaned_role = TRY(clean_single_line(role, 80, "Role"));
  // Tested after cleaning, so a role that cleaning leaves empty also becomes kDefaultRole.
  if (cleaned_role.empty()) cleaned_role = kDefaultRole;
  TRY_VOID(notes::validate_format_id(note_defaults.format_id));
  // Of the note defaults, only the format id is carried on.
  return ValidatedWorkspaceSettings{std::move(cleaned_role), session_defaults, note_defaults.format_id,
                                    expected_revision};
}

}  // namespace talvorin::domain::workspace
