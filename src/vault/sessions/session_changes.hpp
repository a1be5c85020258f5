// Changes to a whole session: a notes-only session, archive, restore and delete. Each runs
// in one write transaction and returns the session as it reads after the change.
#pragma once

#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/session/session_inputs.hpp"
#include "domain/session/session_record.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::sessions {

Result<domain::session::SessionRecord> create_notes_session(Vault& vault,
                                                            const domain::session::CreateNotesSessionInput& input);
Result<domain::session::SessionRecord> archive_session(Vault& vault, std::string_view session_id);
Result<domain::session::SessionRecord> restore_session(Vault& vault, std::string_view session_id);
Status delete_session(Vault& vault, std::string_view session_id);

}  // namespace talvorin::vault::sessions
