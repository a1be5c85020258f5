// The note state of a session: a draft (with the last finalised version, when there was one)
// or a finalised version. Written tagged on `kind`.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include <nlohmann/json.hpp>

#include "domain/json_writer.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::domain::session {

struct NoteDraft {
  std::optional<std::int64_t> latest_version;
  friend bool operator==(const NoteDraft&, const NoteDraft&) = default;
};

struct NoteFinalised {
  std::int64_t version = 0;
  std::string finalised_at;
  friend bool operator==(const NoteFinalised&, const NoteFinalised&) = default;
};

using NoteStatus = std::variant<NoteDraft, NoteFinalised>;

// The page form, as text or as a tree (`to_json`).
template <JsonOutput Out>
void write_json(Out& out, const NoteStatus& status);
nlohmann::ordered_json to_json(const NoteStatus& status);
Result<NoteStatus> note_status_from_json(const nlohmann::json& value);

}  // namespace talvorin::domain::session
