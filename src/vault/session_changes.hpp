// Changes to a whole session: a notes-only session, archive, restore and delete. Each runs
// in one write transaction and returns the session as it reads after the change.
#pragma once

#include <string_view>

#include "domain/session_inputs.hpp"
#include "domain/session_record.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::vault {
class Vault;
}

namespace talvorin::vault::sessions {

Result<domain::session::SessionRecord> create_notes_session(Vault& vault,
                                                            const domain::session::CreateNotesSessionInput& input);
Result<domain::session::SessionRecord> archive_session(Vault& vault, std::string_view session_id);
Result<domain::session::SessionRecord> restore_session(Vault& vault, std::string_view session_id);
Status delete_session(Vault& vault, std::string_view session_id);

}  // namespace talvorin::vault::sessions
