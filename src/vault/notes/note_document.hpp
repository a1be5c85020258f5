// A session's note as a document ready for a copy, a PDF or an export: the body of a finalised
// version (or, with no version asked for, of the note the session has now: its finalised version
// when finalised, else its working note), review marks removed, and the page header from the
// client, the session and the version or the workspace's clinician. Reads only.
// Connection-level functions run inside their caller's lock and transaction; `note_document`
// takes the vault's locks itself and reads everything in one read transaction.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/client/client.hpp"
#include "domain/notes/note_records.hpp"
#include "domain/session/session_record.hpp"
#include "domain/workspace/workspace.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::notes::versions {

// The document of a stored finalised version: its finaliser as clinician.
domain::notes::NoteDocument version_document(const domain::client::ClientRecord& client,
                                             const domain::session::SessionRecord& session,
                                             const domain::notes::NoteVersion& version);

Result<domain::notes::NoteDocument> query_note_document(Connection& connection, std::string_view session_id,
                                                        std::optional<std::int64_t> version);

Result<domain::notes::NoteDocument> note_document(Vault& vault, std::string_view session_id,
                                                  std::optional<std::int64_t> version);

}  // namespace talvorin::vault::notes::versions
