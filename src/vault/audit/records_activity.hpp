// The activity event of a clinical-record change, appended inside the caller's audited
// transaction: `head` moves to the new entry so that the frame anchors it on commit.
#pragma once

#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "domain/audit/audit.hpp"
#include "vault/database.hpp"

namespace talvorin::vault::audit {

Status record_activity(Connection& tx, domain::audit::AuditHead& head, domain::audit::AuditEventKind kind,
                       std::string_view object_id);

}  // namespace talvorin::vault::audit
