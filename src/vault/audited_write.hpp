// Writes that record activity-log events in the same transaction, and fail closed: a write
// whose log cannot be begun, checked, appended or anchored leaves the vault Failed until the
// workspace is opened again.
#pragma once

#include <optional>
#include <string_view>
#include <variant>

#include "domain/errors/workspace_storage_error.hpp"
#include "vault/audit/audit_store.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault {

// Appends one event at the current time after `expected`; a malformed event writes nothing.
Result<domain::audit::AuditHead> append_audit_event(Connection& tx, const domain::audit::AuditHead& expected,
                                                    domain::audit::AuditEventKind kind,
                                                    const std::optional<domain::Uuid>& object);
// The object id in any standard textual form of a UUID.
Result<domain::audit::AuditHead> append_audit_object(Connection& tx, const domain::audit::AuditHead& expected,
                                                     domain::audit::AuditEventKind kind, std::string_view object_id);

// Whether a body's own error makes the write untrustworthy.
bool fails_closed(const WorkspaceError& error);

// `body(Connection& tx, AuditHead& head)` starts with `head` at the admitted head and moves it
// with each append; it returns a Result<T> or a Status.
template <class Body>
auto with_audited_transaction(Vault& vault, Body&& body)
    -> decltype(body(std::declval<Connection&>(), std::declval<domain::audit::AuditHead&>())) {
  using R = decltype(body(std::declval<Connection&>(), std::declval<domain::audit::AuditHead&>()));
  bool closed = false;
  R result = [&]() -> R {
    auto writing = VaultLocks::write(vault).lock();
    if (writing.poisoned) return std::unexpected(WorkspaceError::internal(kWritePoisonedMessage));
    auto locked = VaultLocks::state(vault).lock();
    if (locked.poisoned) return std::unexpected(WorkspaceError::internal(kPoisonedMessage));
    auto connection = VaultLocks::ready_connection(*locked.guard);
    if (!connection) return std::unexpected(connection.error());
    Connection& db = **connection;
    audit::AuditRuntime& runtime = std::get<VaultOpen>(*locked.guard).audit;
    const NoSpaceWatch no_space;
    auto fail = [&](const WorkspaceError& cause) -> R {
      db.rollback_if_open();
      // Refused for want of space, the write locks the workspace all the same, but says why.
      const WorkspaceError error =
          no_space.seen() ? domain::to_workspace_error(domain::WorkspaceStorageError::DiskFull) : cause;
      if (no_space.seen()) vault.note_stopped_for_no_space();
      VaultLocks::fail_closed_locked(vault, *locked.guard, error);
      closed = true;
      return std::unexpected(error);
    };
    auto fail_audit = [&](audit::AuditPersistenceError error) -> R {
      runtime.usable = false;
      return fail(audit::to_workspace_error(error));
    };
    if (!runtime.usable) return fail(audit::to_workspace_error(audit::AuditPersistenceError::UncertainCommit));
    if (db.exec("BEGIN IMMEDIATE") != SQLITE_OK) return fail_audit(audit::AuditPersistenceError::Storage);
    if (auto checked = runtime.verify_admitted_head(db); !checked) return fail_audit(checked.error());
    domain::audit::AuditHead head = runtime.head;
    R body_result = body(db, head);
    if (!body_result) {
      if (fails_closed(body_result.error())) return fail(body_result.error());
      db.rollback_if_open();
      return body_result;
    }
    if (head != runtime.head) {
      if (auto committed = audit::commit_with_anchor(db, runtime.head, head, *runtime.anchor_store); !committed)
        return fail_audit(committed.error());
    } else {
      auto stored = audit::read_head(db);
      if (!stored) return fail_audit(stored.error());
      if (*stored != runtime.head) return fail_audit(audit::AuditPersistenceError::Altered);
      if (db.exec("COMMIT") != SQLITE_OK) return fail_audit(audit::AuditPersistenceError::UncertainCommit);
    }
    runtime.head = head;
    return body_result;
  }();
  if (closed) vault.notify_audit_failure();
  VaultLocks::notify_import_waiters(vault);
  return result;
}

}  // namespace talvorin::vault
