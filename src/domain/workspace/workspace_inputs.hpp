// The page's input that saves the workspace settings, with its reader and check. A value.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "core/ipc/workspace_error.hpp"
#include "domain/json_input.hpp"
#include "domain/notes/note_format.hpp"
#include "domain/workspace/workspace.hpp"

namespace talvorin::domain::workspace {

struct ValidatedWorkspaceSettings {
  std::string role;
  SessionDefaults session_defaults;
  std::string format_id;
  std::int64_t expected_revision = 0;
};

struct SaveWorkspaceSettings {
  std::string role;
  SessionDefaults session_defaults;
  notes::NoteDefaults note_defaults;
  std::int64_t expected_revision = 0;

  // Other keys are ignored.
  static domain::Decoded<SaveWorkspaceSettings> from_json(const nlohmann::json& value);
  Result<ValidatedWorkspaceSettings> validate() const;
};

}  // namespace talvorin::domain::workspace
