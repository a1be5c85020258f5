/*
 * Holds the parts of audited writing that need no template: appending events, deciding which
 * errors close the vault, and keeping the anchor store and the failure handler.
 * `with_audited_transaction` runs a body that appends through these functions, and on a closing
 * error it goes through `fail_closed_locked` and then `notify_audit_failure`. The anchor store and
 * the handler each sit behind their own lock, apart from the vault's state.
 */
#include "vault/audited_write.hpp"

#include <chrono>

#include "core/base/try.hpp"
#include "domain/errors/activity_log_error.hpp"

namespace talvorin::vault {

namespace da = domain::audit;

// Events are chained by passing the returned head as `expected` of the next call; the head passed
// in is left as it was.
Result<da::AuditHead> append_audit_event(Connection& tx, const da::AuditHead& expected, da::AuditEventKind kind,
                                         const std::optional<domain::Uuid>& object) {
  const auto now = std::chrono::time_point_cast<std::chrono::milliseconds>(std::chrono::system_clock::now());
  const da::AuditEvent event{now.time_since_epoch().count(), object, kind};
  if (!event.is_well_formed()) return domain::fail(domain::ActivityLogError::EventInvalid);
  auto appended = audit::append(tx, expected, event);
  if (!appended) return std::unexpected(audit::to_workspace_error(appended.error()));
  return *appended;
}

Result<da::AuditHead> append_audit_object(Connection& tx, const da::AuditHead& expected, da::AuditEventKind kind,
                                          std::string_view object_id) {
  const auto object = domain::Uuid::parse(object_id);
  if (!object) return domain::fail(domain::ActivityLogError::ObjectInvalid);
  return append_audit_event(tx, expected, kind, *object);
}

// With one of these two codes the audited write closes the vault; with any other error from the
// body it only rolls back and the vault stays open.
bool fails_closed(const WorkspaceError& error) {
  return error.code() == WorkspaceErrorCode::VaultUnreadable || error.code() == WorkspaceErrorCode::VaultError;
}

// The caller holds the state lock. Closing comes first because the assignment replaces the state
// that `close_locked` works on.
void Vault::fail_closed_locked(VaultConnectionState& state, const WorkspaceError& error) {
  close_locked(state);
  state = VaultFailed{VaultStatus{VaultStateKind::Unreadable, error.message(), std::nullopt}, error};
}

Status Vault::install_audit_store(const VaultOwner& owner, std::shared_ptr<da::AuditAnchorStore> store) {
  auto locked = state_.lock();
  if (locked.poisoned) return std::unexpected(WorkspaceError::internal(kPoisonedMessage));
  auto slot = audit_store_.lock();
  if (slot.poisoned) return domain::fail(domain::ActivityLogError::LockPoisoned);
  // While the vault is open, only the same owner with the very same store object is accepted, so a
  // repeated install succeeds but the store cannot be swapped under a running log. When it is not
  // open, any earlier pair is replaced.
  const auto* open = std::get_if<VaultOpen>(&*locked.guard);
  const bool same =
      open != nullptr && open->owner == owner && slot.guard->has_value() && (*slot.guard)->second.get() == store.get();
  if (open != nullptr && !same) return domain::fail(domain::ActivityLogError::LockBeforeChange);
  *slot.guard = std::pair{owner, std::move(store)};
  return {};
}

Result<std::shared_ptr<da::AuditAnchorStore>> Vault::audit_anchor_store() {
  auto slot = audit_store_.lock();
  if (slot.poisoned) return domain::fail(domain::ActivityLogError::LockPoisoned);
  if (!slot.guard->has_value()) return domain::fail(domain::ActivityLogError::ClosedReopen);
  return (*slot.guard)->second;
}

Result<std::shared_ptr<da::AuditAnchorStore>> Vault::audit_anchor_store_for(const VaultOwner& owner) {
  auto slot = audit_store_.lock();
  if (slot.poisoned) return domain::fail(domain::ActivityLogError::NotOpened);
  // The owner is compared so that one account is not handed the anchor store installed for
  // another.
  if (!slot.guard->has_value() || (*slot.guard)->first != owner)
    return domain::fail(domain::ActivityLogError::AccountLogClosed);
  return (*slot.guard)->second;
}

void Vault::attach_audit_failure_handler(std::shared_ptr<std::function<void()>> handler) {
  auto slot = audit_failure_handler_.lock();
  *slot.guard = std::move(handler);
}

void Vault::notify_audit_failure() {
  std::shared_ptr<std::function<void()>> handler;
  {
    // The lock covers only the copy of the pointer. The handler then runs without it, so it may
    // attach a new handler itself, and the copy keeps the function alive if it is replaced
    // meanwhile.
    auto slot = audit_failure_handler_.lock();
    handler = *slot.guard;
  }
  if (handler && *handler) (*handler)();
}

}  // namespace talvorin::vault
