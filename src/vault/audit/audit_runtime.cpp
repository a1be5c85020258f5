#include "vault/audit/audit_runtime.hpp"

#include "core/base/try.hpp"

namespace talvorin::vault::audit {

namespace da = domain::audit;
using E = audit::AuditPersistenceError;

namespace {

audit::AuditResult<void> store_genesis(Connection& conn, da::AuditAnchorStore& anchors) {
  {
    // Only proves the key row exists; the copy is wiped on leaving the scope.
    const core::secret::SecretBytes key = TRY(audit::read_key(conn));
  }
  const da::AuditHead head = TRY(audit::read_head(conn));
  if (head != da::AuditHead::empty()) return std::unexpected(E::Altered);
  auto loaded = anchors.load();
  if (!loaded) return std::unexpected(audit::from_anchor_error(loaded.error()));
  if (*loaded) return std::unexpected(E::AnchorChanged);
  if (auto stored = anchors.compare_and_store(std::nullopt, da::AuditAnchor::committed(head)); !stored)
    return std::unexpected(audit::from_anchor_error(stored.error()));
  return {};
}

// A first open cut off between creating the database and storing its genesis anchor leaves an
// empty log and no anchor: nothing was ever recorded, so the log is anchored as a new one.
audit::AuditResult<bool> unanchored_empty_log(Connection& conn, da::AuditAnchorStore& anchors) {
  auto loaded = anchors.load();
  if (!loaded) return std::unexpected(audit::from_anchor_error(loaded.error()));
  if (*loaded) return false;
  return TRY(audit::read_head(conn)) == da::AuditHead::empty();
}

audit::AuditResult<da::AuditHead> recover_uncertain(Connection& conn, da::AuditAnchorStore& anchors,
                                                    const std::optional<da::AuditEvent>& recovery) {
  if (conn.exec("BEGIN IMMEDIATE") != SQLITE_OK) return std::unexpected(E::Storage);
  auto recovered = [&]() -> audit::AuditResult<da::AuditHead> {
    const da::AuditHead head = TRY(audit::verify_chain(conn));
    auto loaded = anchors.load();
    if (!loaded) return std::unexpected(audit::from_anchor_error(loaded.error()));
    if (!*loaded) return std::unexpected(E::AnchorMissing);
    const auto reconciled = da::reconcile_anchor(**loaded, head);
    // Only a pending commit that never reached the database can be closed here.
    if (reconciled || reconciled.error() != da::ReconcileRefusal::HeadEqualsPrevious || !recovery)
      return std::unexpected(E::Altered);
    const da::AuditHead next = TRY(audit::append(conn, head, *recovery));
    TRY_VOID(audit::finish_prepared_commit(conn, anchors, *loaded, da::AuditAnchor::pending(head, next), next));
    return next;
  }();
  if (!recovered) conn.rollback_if_open();
  return recovered;
}

}  // namespace

audit::AuditResult<AuditRuntime> AuditRuntime::open(Connection& conn, std::shared_ptr<da::AuditAnchorStore> anchors,
                                                    bool fresh) {
  if (!anchors) return std::unexpected(E::AnchorUnavailable);
  if (fresh || TRY(unanchored_empty_log(conn, *anchors))) TRY_VOID(store_genesis(conn, *anchors));
  const da::AuditHead head = TRY(audit::verify_full(conn, *anchors));
  return AuditRuntime{std::move(anchors), head, true};
}

audit::AuditResult<AuditRuntime> AuditRuntime::open_after_authentication(
    Connection& conn, std::shared_ptr<da::AuditAnchorStore> anchors, bool fresh,
    const std::optional<da::AuditEvent>& recovery) {
  auto opened = open(conn, anchors, fresh);
  if (opened || opened.error() != E::UncertainCommit) return opened;
  const da::AuditHead head = TRY(recover_uncertain(conn, *anchors, recovery));
  return AuditRuntime{std::move(anchors), head, true};
}

audit::AuditResult<void> AuditRuntime::verify_admitted_head(Connection& conn) const {
  const da::AuditHead stored = TRY(audit::read_head(conn));
  if (stored != head) return std::unexpected(E::Altered);
  if (!anchor_store) return std::unexpected(E::AnchorMissing);
  auto loaded = anchor_store->load();
  if (!loaded) return std::unexpected(audit::from_anchor_error(loaded.error()));
  if (!*loaded) return std::unexpected(E::AnchorMissing);
  if (**loaded != da::AuditAnchor::committed(head)) return std::unexpected(E::AnchorChanged);
  return {};
}

}  // namespace talvorin::vault::audit
