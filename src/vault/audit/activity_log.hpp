// What the user sees of the activity log: a newest-first page with each object's current
// name, a verification of the whole chain against its anchor, and a CSV export. Each one
// verifies the complete chain first, so nothing is shown or exported from a log that does
// not verify. Functions over a connection work on one the caller holds under the vault's
// connection lock; those taking the vault take its locks themselves and report the page's
// errors. `record_activity` is the audited write whose only content is one event.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "core/ipc/workspace_error.hpp"
#include "domain/audit/activity_log.hpp"
#include "domain/audit/audit_anchor_store.hpp"
#include "vault/audit/audit_store.hpp"
#include "vault/database.hpp"
#include "vault/vault_fwd.hpp"

namespace talvorin::vault::audit::activity_log {

namespace dal = domain::audit::activity_log;

enum class ActivityLogFailure { InvalidPage, Unavailable, Altered, NotSaved };

template <class T>
using LogResult = std::expected<T, ActivityLogFailure>;

WorkspaceError public_error(ActivityLogFailure failure);
ActivityLogFailure from_persistence(audit::AuditPersistenceError error);

// 1 to 19 ASCII digits without a leading zero, at most the largest sequence; none for none.
LogResult<std::optional<std::int64_t>> parse_cursor(const std::optional<std::string>& cursor);

// A record as the page shows it, its object named as it is now.
LogResult<dal::ActivityLogRow> display_row(Connection& conn, const audit::AuditRecord& record);

// An altered log is a page without rows, not an error.
LogResult<dal::ActivityLogPage> page(Connection& conn, domain::audit::AuditAnchorStore& anchors,
                                     const std::optional<std::string>& cursor, std::uint64_t now_ms);
LogResult<dal::ActivityLogVerification> verify(Connection& conn, domain::audit::AuditAnchorStore& anchors,
                                               std::uint64_t now_ms);
// Writes the header and every record, newest first, to the open file `fd`; the caller owns the
// file and publishes or discards it by the result.
LogResult<void> export_csv(Connection& conn, domain::audit::AuditAnchorStore& anchors, int fd);

// An audited write whose only content is this event.
Status record_activity(Vault& vault, const domain::audit::AuditEvent& event);
// The page, verification and export above under the vault's connection lock.
Result<dal::ActivityLogPage> activity_log_page(Vault& vault, domain::audit::AuditAnchorStore& anchors,
                                               const std::optional<std::string>& cursor, std::uint64_t now_ms);
Result<dal::ActivityLogVerification> verify_activity_log(Vault& vault, domain::audit::AuditAnchorStore& anchors,
                                                         std::uint64_t now_ms);
Status export_activity_log(Vault& vault, domain::audit::AuditAnchorStore& anchors, int fd);

}  // namespace talvorin::vault::audit::activity_log
