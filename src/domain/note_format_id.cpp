/*
 * Accepts a note format id by its form and converts NoteDefaults to and from JSON; from_json reads
 * the id without running validate_format_id on it.
 */
#include "domain/note_format_id.hpp"

#include "base/try.hpp"
#include "domain/uuid.hpp"

namespace talvorin::domain::note_format {

Status validate_format_id(std::string_view id) {
  if (id == "notes") return {};
  for (std::string_view builtin : kBuiltinFormatIds) {
    if (id == builtin) return {};
  }
  // Any text that parses as a UUID passes; whether such a format exists is not looked up.
  if (Uuid::parse(id)) return {};
  return std::unexpected(WorkspaceError::validation("Choose an existing note format."));
}

nlohmann::ordered_json NoteDefaults::to_json() const {
  nlohmann::ordered_json out;
  out["formatId"] = format_id;
  return out;
}

json_input::Decoded<NoteDefaults> NoteDefaults::from_json(const nlohmann::json& value) {
  const auto reader = TRY(json_input::FieldReader::open(value, {{"formatId"}}));
  return NoteDefaults{TRY(reader.string("formatId"))};
}

}  // namespace talvorin::domain::note_format
