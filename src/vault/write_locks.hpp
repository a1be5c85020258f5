// The plain write frame for stores that run their own transaction statements: the vault's
// write lock, then its connection lock and state, then the body. A body that leaves a
// transaction open has it rolled back. Import waiters are woken after each lock is released.
#pragma once

#include <utility>

#include "vault/vault.hpp"

namespace talvorin::vault {

template <class Body>
auto with_write_locks(Vault& vault, Body&& body) -> decltype(body(std::declval<Connection&>())) {
  using R = decltype(body(std::declval<Connection&>()));
  R result = [&]() -> R {
    auto writing = VaultLocks::write(vault).lock();
    if (writing.poisoned) return std::unexpected(WorkspaceError::internal(kWritePoisonedMessage));
    R inner = [&]() -> R {
      auto locked = VaultLocks::state(vault).lock();
      if (locked.poisoned) return std::unexpected(WorkspaceError::internal(kPoisonedMessage));
      auto connection = VaultLocks::ready_connection(*locked.guard);
      if (!connection) return std::unexpected(connection.error());
      Connection& db = **connection;
      R body_result = body(db);
      db.rollback_if_open();
      return body_result;
    }();
    VaultLocks::notify_import_waiters(vault);
    return inner;
  }();
  VaultLocks::notify_import_waiters(vault);
  return result;
}

}  // namespace talvorin::vault
