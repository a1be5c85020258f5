// The reading and editing side of a session's draft: the state the page shows (with whether
// the draft still matches the session's transcript or recap and speakers), the clinician's
// edits of a generated draft and the clinician's own session notes, each against an expected
// revision (the guards that hold archiving, deleting and finalising back while a summary is
// being created are in run_guards.hpp). Connection-level functions run inside their caller's lock and transaction;
// the operations on `Vault` take the vault's locks themselves; both saves are audited.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/notes/summary_records.hpp"
#include "domain/session/session_record.hpp"
#include "vault/database.hpp"
#include "vault/run_guards.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::notes::summary {

// Exists, is not archived and its note is not finalised.
Result<domain::session::SessionRecord> editable_session(Connection& connection, std::string_view session_id);
Result<std::optional<std::int64_t>> revision(Connection& connection, std::string_view session_id);
Result<bool> generated_source_is_current(Connection& connection, std::string_view session_id);
Result<domain::notes::summary::SummaryState> read_view(Connection& connection,
                                                       const domain::session::SessionRecord& session);

Result<domain::notes::summary::SummaryState> get_summary(Vault& vault, std::string_view session_id);
Result<domain::notes::summary::SummaryView> save_summary_edits(
    Vault& vault, const domain::notes::summary::SaveSummaryEditsInput& input);
Result<domain::session::SessionRecord> save_clinician_notes(
    Vault& vault, const domain::notes::summary::SaveClinicianNotesInput& input);

}  // namespace talvorin::vault::notes::summary
