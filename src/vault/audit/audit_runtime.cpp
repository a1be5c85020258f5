#include "vault/audit/audit_runtime.hpp"

#include <utility>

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

// The newest sequence the anchor stands for, when `head` is an earlier point of its chain: a
// committed anchor further on, or a pending one whose previous head is further on. A head at or
// beyond it (same place, another hash) is not a lost tail.
std::optional<std::uint64_t> anchored_beyond(const da::AuditAnchor& anchor, const da::AuditHead& head) {
  if (const auto* committed = std::get_if<da::CommittedAnchor>(&anchor.state)) {
    if (head.sequence < committed->head.sequence) return committed->head.sequence;
    return std::nullopt;
  }
  const auto& pending = std::get<da::PendingAnchor>(anchor.state);
  if (head.sequence < pending.previous.sequence) return pending.next.sequence;
  return std::nullopt;
}

// The database lost its newest commits but what it holds verifies: after authentication the log
// goes on from what survived, recording the loss, rather than locking the owner out for good.
// The MAC chain proves the survivors unchanged and unbroken; that they are the anchor's own
// earlier entries is as far as its sequence tells.
audit::AuditResult<std::pair<da::AuditHead, std::uint64_t>> recover_lost_tail(Connection& conn,
                                                                              da::AuditAnchorStore& anchors,
                                                                              const da::AuditEvent& at) {
  if (conn.exec("BEGIN IMMEDIATE") != SQLITE_OK) return std::unexpected(E::Storage);
  auto recovered = [&]() -> audit::AuditResult<std::pair<da::AuditHead, std::uint64_t>> {
    const da::AuditHead head = TRY(audit::verify_chain(conn));
    auto loaded = anchors.load();
    if (!loaded) return std::unexpected(audit::from_anchor_error(loaded.error()));
    if (!*loaded) return std::unexpected(E::AnchorMissing);
    if (!(*loaded)->is_well_formed()) return std::unexpected(E::Altered);
    const auto through = anchored_beyond(**loaded, head);
    if (!through) return std::unexpected(E::Altered);
    const audit::LostTail lost{head.sequence + 1, *through};
    const da::AuditHead next =
        TRY(audit::append(conn, head, da::AuditEvent{at.at, std::nullopt, da::AuditEventKind::AuditTailLost}));
    TRY_VOID(audit::store_lost_tail(conn, next.sequence, lost));
    TRY_VOID(audit::finish_prepared_commit(conn, anchors, *loaded, da::AuditAnchor::pending(head, next), next));
    return std::pair{next, lost.through - lost.from + 1};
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
  if (opened) return opened;
  if (opened.error() == E::Altered && !fresh && recovery) {
    const auto [head, lost] = TRY(recover_lost_tail(conn, *anchors, *recovery));
    return AuditRuntime{std::move(anchors), head, true, lost};
  }
  if (opened.error() != E::UncertainCommit) return opened;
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
