// The workspace and notes settings store: the one settings row, read and written with a
// shared optimistic revision. Vault methods take the vault's locks themselves (write lock,
// then the connection-state lock); `query_settings` works on a connection its caller holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "domain/workspace.hpp"
#include "ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault {

struct NotesSettings {
  bool voice_dictation = true;
  std::int64_t revision = 0;
};

inline constexpr const char* kSettingsChangedMessage =
    "Settings changed in another operation. Reload settings and try again.";

Result<domain::workspace::WorkspaceSettings> query_settings(Connection& connection);

// The note format a save names, as the notes store resolves it: a built-in word, or a stored
// format of this clinician.
Status require_note_format(Connection& connection, std::string_view format_id);

}  // namespace talvorin::vault
