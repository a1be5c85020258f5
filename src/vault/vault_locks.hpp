// The vault's lock internals, for the open, close and write paths inside vault/ and their
// tests: the connection-state and write locks, the steps that change the state under them,
// and the definitions of the connection protocol declared in vault.hpp. Lock order as there.
#pragma once

#include <chrono>
#include <mutex>

#include "domain/errors/recording_error.hpp"
#include "domain/errors/workspace_storage_error.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault {

// Opens the Vault's lock-bound steps to its callers and holds no state. The functions taking a
// VaultConnectionState expect the one reached through a held state lock, as the templates below do
// with *locked.guard.
class VaultLocks {
 public:
  static Vault::StateMutex& state(Vault& vault) { return vault.state_; }
  static Vault::WriteMutex& write(Vault& vault) { return vault.write_lock_; }
  static void set_ready(Vault& vault, bool ready) { vault.set_ready(ready); }
  static void notify_import_waiters(Vault& vault) { vault.notify_import_waiters(); }
  static void close_locked(Vault& vault, VaultConnectionState& state) { vault.close_locked(state); }
  static void fail_closed_locked(Vault& vault, VaultConnectionState& state, const WorkspaceError& error) {
    vault.fail_closed_locked(state, error);
  }
  static Result<Connection*> ready_connection(VaultConnectionState& state) { return Vault::ready_connection(state); }
  static WorkspaceError state_lock_error(bool poisoned) { return Vault::state_lock_error(poisoned); }
  static void record_failure(VaultConnectionState& state, WorkspaceError error) {
    Vault::record_failure(state, std::move(error));
  }
};

// Runs body under the state lock. A poisoned lock or a vault that is not ready comes back as an
// error in R, without body being run.
template <class Body>
auto Vault::with_connection(Body&& body) -> decltype(body(std::declval<Connection&>())) {
  using R = decltype(body(std::declval<Connection&>()));
  reads_.fetch_add(1, std::memory_order_relaxed);
  // The inner lambda drops the state lock before the notification; an import woken while it was
  // still held would fail its try_lock and go back to waiting.
  R result = [&]() -> R {
    auto locked = state_.lock();
    if (locked.poisoned) return std::unexpected(WorkspaceError::internal(kPoisonedMessage));
    auto connection = ready_connection(*locked.guard);
    if (!connection) return std::unexpected(connection.error());
    return body(**connection);
  }();
  notify_import_waiters();
  return result;
}

// Takes the write lock, then the state lock, and runs body in one transaction that commits only
// when body succeeds. Waiters are told after the state lock is released and again after the write
// lock is, since an import needs both.
template <class Body>
auto Vault::with_write_connection(Body&& body) -> decltype(body(std::declval<Connection&>())) {
  using R = decltype(body(std::declval<Connection&>()));
  R result = [&]() -> R {
    auto writing = write_lock_.lock();
    if (writing.poisoned) return std::unexpected(WorkspaceError::internal(kWritePoisonedMessage));
    R inner = [&]() -> R {
      auto locked = state_.lock();
      if (locked.poisoned) return std::unexpected(WorkspaceError::internal(kPoisonedMessage));
      auto connection = ready_connection(*locked.guard);
      if (!connection) return std::unexpected(connection.error());
      Connection& db = **connection;
      const NoSpaceWatch no_space;
      const auto failed = [&] {
        return std::unexpected(no_space.seen()
                                   ? domain::to_workspace_error(domain::WorkspaceStorageError::DiskFullRetry)
                                   : WorkspaceError::from_database_failure());
      };
      // IMMEDIATE claims SQLite's write lock at once, so contention shows here and not at body's
      // first write.
      if (db.exec("BEGIN IMMEDIATE") != SQLITE_OK) return failed();
      R body_result = body(db);
      if (body_result && db.exec("COMMIT") != SQLITE_OK) body_result = failed();
      // Covers a failed COMMIT as well, which SQLite can leave with the transaction still open.
      if (!body_result) db.rollback_if_open();
      // A write refused for want of space names the full disk, whatever the body answered.
      if (!body_result && no_space.seen() && !domain::is_disk_full(body_result.error())) body_result = failed();
      return body_result;
    }();
    notify_import_waiters();
    return inner;
  }();
  notify_import_waiters();
  return result;
}

// Gives way to recording and other work: both locks are only tried, and recording_writes_ is read
// again after each one is won, because a recording may announce itself in between. No transaction
// is opened here; that is left to body.
template <class Body>
auto Vault::with_import_connection(std::stop_token cancel, Body&& body) -> decltype(body(std::declval<Connection&>())) {
  using R = decltype(body(std::declval<Connection&>()));
  while (true) {
    std::uint64_t seen = 0;
    {
      std::lock_guard lock(import_mutex_);
      seen = import_generation_;
    }
    // Checked once a round, before the locks are tried; a body already running is not interrupted
    // from here.
    if (cancel.stop_requested()) return domain::fail(domain::RecordingError::ImportCancelled);
    if (recording_writes_.load() == 0) {
      std::optional<R> outcome;
      if (auto writing = write_lock_.try_lock()) {
        if (writing->poisoned) return std::unexpected(WorkspaceError::internal(kWritePoisonedMessage));
        if (recording_writes_.load() == 0) {
          if (auto locked = state_.try_lock()) {
            if (locked->poisoned) return std::unexpected(WorkspaceError::internal(kPoisonedMessage));
            if (recording_writes_.load() == 0) {
              auto connection = ready_connection(*locked->guard);
              if (!connection) {
                outcome = std::unexpected(connection.error());
              } else {
                const NoSpaceWatch no_space;
                outcome = body(**connection);
                if (!*outcome && no_space.seen() && !domain::is_disk_full(outcome->error()))
                  outcome = std::unexpected(domain::to_workspace_error(domain::WorkspaceStorageError::DiskFullRetry));
              }
            }
          }
        }
      }
      if (outcome) {
        notify_import_waiters();
        return std::move(*outcome);
      }
    }
    std::unique_lock lock(import_mutex_);
    // Catches a change made during the attempt: with seen at 7 and the counter now at 8, the loop
    // retries at once. Otherwise the wait ends on a wake-up or after 100 ms, which also bounds how
    // long a cancellation goes unnoticed while waiting.
    if (import_generation_ != seen) continue;
    import_changed_.wait_for(lock, std::chrono::milliseconds(100));
  }
}

}  // namespace talvorin::vault
