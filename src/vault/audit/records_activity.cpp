/*
 * Appends one activity event for an object id given as text and moves the caller's head to the new
 * entry.
 */
#include "vault/audit/records_activity.hpp"

#include "core/base/try.hpp"
#include "vault/audited_write.hpp"

namespace talvorin::vault::audit {

Status record_activity(Connection& tx, domain::audit::AuditHead& head, domain::audit::AuditEventKind kind,
                       std::string_view object_id) {
  head = TRY(append_audit_object(tx, head, kind, object_id));
  return {};
}

}  // namespace talvorin::vault::audit
