// The one place where clinical-record changes record their activity-log event. The activity
// log and its audited commit are not in this build yet, so the event is accepted and not
// stored, and the changes run in the plain write transaction (`Vault::with_write_connection`).
// When the log lands, this appends the event on `connection` inside the caller's transaction
// and the callers switch to the audited frame.
#pragma once

#include <string_view>

#include "ipc/workspace_error.hpp"
#include "vault/database.hpp"

namespace talvorin::vault {

Status record_activity(Connection& connection, std::string_view kind, std::string_view object_id);

}  // namespace talvorin::vault
