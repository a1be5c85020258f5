// The default note format's record and the check of a format id, in the least form the
// workspace settings need: the reserved "notes", a built-in format's word, or a UUID text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "domain/json_input.hpp"
#include "ipc/workspace_error.hpp"

namespace talvorin::domain::note_format {

inline constexpr std::string_view kBuiltinFormatIds[] = {"summary", "soap", "dap", "birp", "girp"};

// Not trimmed; exact words.
Status validate_format_id(std::string_view id);

struct NoteDefaults {
  std::string format_id;

  nlohmann::ordered_json to_json() const;
  // Any other key is refused.
  static json_input::Decoded<NoteDefaults> from_json(const nlohmann::json& value);
  friend bool operator==(const NoteDefaults&, const NoteDefaults&) = default;
};

}  // namespace talvorin::domain::note_format
