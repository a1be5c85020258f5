#include "vault/storage_upkeep.hpp"

#include "core/base/try.hpp"
#include "domain/errors/workspace_storage_error.hpp"
#include "vault/vault.hpp"
#include "vault/write_locks.hpp"
#include "platform/log/log.hpp"

namespace talvorin::vault {

// Outside a transaction (neither pragma runs inside one), so under the plain write frame
// rather than `with_write_connection`.
void maintain_media_storage(Vault& vault) {
  const Status outcome = with_write_locks(vault, [](Connection& db) -> Status {
    {
      auto vacuum = TRY(db.prepare_or_error("PRAGMA incremental_vacuum"));
      while (TRY(vacuum.next_row())) {
      }
    }
    auto checkpoint = TRY(db.prepare_or_error("PRAGMA wal_checkpoint(TRUNCATE)"));
    if (!TRY(checkpoint.next_row())) return domain::fail(domain::WorkspaceStorageError::MediaCheckpointBusy);
    // SQLite reports a blocked checkpoint as a non-zero first column, not as an error.
    if (checkpoint.integer(0) != 0) return domain::fail(domain::WorkspaceStorageError::MediaCheckpointBusy);
    return {};
  });
  if (!outcome) platform::log::warning("talvorin-vault: media maintenance deferred");
}

void scrub_journal(Vault& vault) {
  (void)vault.with_connection([](Connection& db) { return db.exec_or_error("PRAGMA wal_checkpoint(TRUNCATE)"); });
}

}  // namespace talvorin::vault
