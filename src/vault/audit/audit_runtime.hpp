// The activity-log admission kept with an open connection: the workspace's anchor store, the
// admitted head and whether audited writes may still trust it. Every open admits the log
// before the connection is handed out; every audited write re-checks the admitted head.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

#include "vault/audit/audit_store.hpp"

namespace talvorin::vault::audit {

struct AuditRuntime {
  std::shared_ptr<domain::audit::AuditAnchorStore> anchor_store;
  domain::audit::AuditHead head;
  // Cleared when an audited commit left the anchor uncertain.
  bool usable = true;
  // Entries the anchor named that the database no longer held when it was admitted after
  // authentication (its newest commits lost); 0 when nothing was lost.
  std::uint64_t lost_entries = 0;

  // `fresh`: the database file did not exist before this open; the genesis anchor is stored, as
  // it is for an empty log that has none (a first open that was cut off before storing it).
  static audit::AuditResult<AuditRuntime> open(Connection& conn,
                                               std::shared_ptr<domain::audit::AuditAnchorStore> anchors, bool fresh);
  // After the user authenticated: as `open`, and a commit that did not land is closed by
  // appending `recovery` (when given) and anchoring it. A verified chain that ends before the
  // anchor's head (its newest commits lost, as a power cut loses them) is taken with an
  // `audit_tail_lost` event at the time of `recovery` that names the lost entries; any other
  // difference from the anchor stays refused.
  static audit::AuditResult<AuditRuntime> open_after_authentication(
      Connection& conn, std::shared_ptr<domain::audit::AuditAnchorStore> anchors, bool fresh,
      const std::optional<domain::audit::AuditEvent>& recovery);

  // Inside an audited write: the stored head and the anchor still match the admitted head.
  audit::AuditResult<void> verify_admitted_head(Connection& conn) const;
};

}  // namespace talvorin::vault::audit
