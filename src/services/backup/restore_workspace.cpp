/*
 * Connects the account workspace to the restore journal and the cut-over, in two directions.
 * `restore_verified` packs an ownership check and a commit step into callbacks that the workspace
 * runs, while `recover_pending_restore` reads the journal and rolls back what it finds. Both give
 * the cut-over code a `VaultRestoreAdmission` holding the old key and old audit head.
 */
#include "services/backup/restore_workspace.hpp"

#include "core/base/try.hpp"
#include "vault/backup/backup_activation.hpp"
#include "platform/log/log.hpp"

namespace talvorin::services::backup {

Status restore_verified(security::account_workspace::AccountWorkspace& workspace,
                        std::shared_ptr<platform::keychain::Keychain> keychain, vault::backup::PreparedRestore prepared,
                        std::uint64_t generation, const CutoverProbe& probe) {
  const auto vault = workspace.vault();
  const auto& metadata = prepared.manifest().metadata;
  // Reads `metadata` from `prepared`, which `commit` moves away, so this check belongs before the
  // commit. A restore verified at generation 4 is refused as cancelled once the vault reports 5.
  const auto admitted = [&](const vault::VaultOwner& owner) -> Status {
    const auto access = TRY(vault->try_access());
    if (vault->close_generation() != generation)
      return std::unexpected(WorkspaceError::cancelled(std::string(kWorkspaceChanged)));
    const auto backup_owner = TRY(vault::VaultOwner::create(metadata.owner_issuer, metadata.owner_subject));
    if (!(backup_owner == owner))
      return std::unexpected(WorkspaceError(WorkspaceErrorCode::AccountMismatch, std::string(kOtherAccountBackup)));
    return {};
  };
  security::account_workspace::RestoreCutover cutover;
  cutover.check = admitted;
  // Can run once, as it consumes `prepared`. Both callbacks capture locals by reference and must
  // not outlive this call.
  cutover.commit = [&](const vault::VaultOwner& owner, const security::account_workspace::SecurityMaterial& material,
                       vault::VaultKey old_key, const domain::audit::AuditHead& old_head)
      -> std::expected<void, security::account_workspace::RestoreCutover::Failure> {
    RestoreJournalStore journal(keychain, material.identity);
    // Every step of the cut-over checks that this owner and its app lock still hold the workspace.
    VaultRestoreAdmission admission(vault, owner, std::move(old_key), old_head, workspace.restore_authority(owner));
    auto done = commit_restore(admission, std::move(prepared), journal, probe);
    // The flag beside the error is true just for `RolledBack`, which lets the workspace tell a
    // restore that was undone from other failures.
    if (!done)
      return std::unexpected(security::account_workspace::RestoreCutover::Failure{
          cutover_error(done.error()), done.error() == RestoreCutoverError::RolledBack});
    return {};
  };
  return workspace.restore_workspace(std::move(cutover));
}

Result<bool> recover_pending_restore(const std::shared_ptr<vault::Vault>& vault,
                                     std::shared_ptr<platform::keychain::Keychain> keychain,
                                     const vault::VaultOwner& owner, const vault::SecurityIdentity& identity,
                                     std::function<bool()> authority) {
  RestoreJournalStore journal(std::move(keychain), identity);
  auto pending = journal.load();
  // An unreadable journal is an error and not "nothing pending"; otherwise the unlock could go on
  // over a half-finished restore.
  if (!pending)
    return std::unexpected(WorkspaceError(WorkspaceErrorCode::VaultUnreadable, std::string(kSavedRestoreUnverified)));
  if (!*pending) return false;
  platform::log::warning("talvorin-security: restore_recovery phase={}", (*pending)->phase);
  // Comes before the roll-back; if locking fails, the function returns without having started it.
  TRY_VOID(vault->lock());
  // The key is built anew from its bytes because `pending`, with its own copy, is still passed to
  // `recover_restore`.
  VaultRestoreAdmission admission(vault, owner, vault::VaultKey((*pending)->plan.old_key.bytes()),
                                  (*pending)->plan.old_audit_head, std::move(authority));
  auto done = recover_restore(admission, **pending, journal);
  if (!done) return std::unexpected(cutover_error(done.error()));
  return true;
}

}  // namespace talvorin::services::backup
