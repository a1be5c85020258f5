// The workspace and notes settings store: the one settings row, read and written with a
// shared optimistic revision. The operations in `workspace_settings` take the vault and its
// locks themselves (write lock, then the connection-state lock); `query_settings` and
// `require_note_format` work on a connection their caller holds. Nothing is kept between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/workspace/workspace.hpp"
#include "domain/workspace/workspace_inputs.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::workspace {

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

// The settings row's table; created by opening::initialize in its order.
Status initialize(Connection& connection);

}  // namespace talvorin::vault::workspace

namespace talvorin::vault::workspace {

// Workspace and notes settings (one row, one shared revision).
Result<domain::workspace::WorkspaceSettings> read_settings(Vault& vault);
Result<domain::workspace::WorkspaceSettings> save_settings(Vault& vault,
                                                           const domain::workspace::SaveWorkspaceSettings& input);
Result<NotesSettings> notes_settings(Vault& vault);
Result<NotesSettings> save_notes_settings(Vault& vault, std::int64_t expected_revision, bool voice_dictation);
// None when the name is unchanged or the display name gives no name.
Result<std::optional<domain::workspace::WorkspaceSettings>> sync_profile_name(Vault& vault,
                                                                              std::string_view display_name);

}  // namespace talvorin::vault::workspace
