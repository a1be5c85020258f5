/*
 * Drives a restore through checks, folder renames, key change and verification, with a way back
 * from a failed step. commit_restore checks both folders and builds the plan, starts the journal
 * and hands over to apply_restore; if that fails, rollback runs. recover_restore has no such run
 * to continue, so it works out from the folders on disk what was moved and enters the same
 * rollback. CutoverFiles carries that knowledge between them. VaultRestoreAdmission supplies the
 * vault side and keeps two pieces of state between calls: the close generation it expects and
 * whether a verification has succeeded.
 */
#include "services/backup/restore_cutover.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <stdio.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include "vault/backup/backup_activation.hpp"
#include "vault/backup/backup_files.hpp"

namespace talvorin::services::backup {
namespace {

namespace fs = std::filesystem;
using CutoverError = RestoreCutoverError;
using CutoverFail = std::unexpected<CutoverError>;
using vault::backup::BackupManifest;

// The two flags are what rollback acts on: each says that one rename has to be undone.
// apply_restore sets them as it goes, while recover_restore derives them from the folders it
// finds.
struct CutoverFiles {
  fs::path current;
  fs::path staging;
  fs::path side;
  fs::path parent;
  bool current_moved = false;
  bool restored_installed = false;
};

// The probe is empty by default, and calling an empty std::function throws, hence the test.
void pass(const CutoverProbe& probe, std::string_view step) {
  if (probe) probe(step);
}

// An atomic rename inside the parent that never replaces, made durable with the parent.
Cutover move(const fs::path& from, const fs::path& to, const fs::path& parent) {
  // RENAME_NOREPLACE makes the kernel refuse an existing target, so a folder that appears after
  // commit_restore has looked for it is not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return CutoverFail(CutoverError::MoveFailed);
  // The rename is synced before the caller journals the phase that depends on it, so a recorded
  // phase does not run ahead of the folders on disk.
  if (!vault::backup::sync_directory(parent)) return CutoverFail(CutoverError::MoveFailed);
  return {};
}

vault::VaultKey copy_key(const vault::VaultKey& key) { return vault::VaultKey(key.bytes()); }

// Each change comes first and its phase is journalled afterwards, so a crash between the two
// leaves the journal one phase behind the folders. That is why recover_restore looks at the
// folders and not at the phase. The phases must follow one another without gaps, because advance
// refuses to skip one.
Cutover apply_restore(RestoreAdmission& admission, const BackupManifest& manifest, const vault::VaultKey& new_key,
                      CutoverFiles& files, PendingRestore& pending, RestoreJournalStore& journal,
                      const CutoverProbe& probe) {
  // The archive has to exist before the first advance, which refuses a forward phase without it.
  if (!journal.archive_vault_keys(pending)) return CutoverFail(CutoverError::RecoveryRequired);
  pass(probe, "keys-archived");
  // Asked again before each change, since the account binding or the vault's close generation may
  // have changed during the blocking step before it.
  if (auto held = admission.ensure_current(manifest); !held) return held;
  if (auto moved = move(files.current, files.side, files.parent); !moved) return moved;
  // Set before the journal is advanced, so that rollback still moves the folder back when the
  // advance fails.
  files.current_moved = true;
  pass(probe, "current-moved");
  if (!journal.advance(pending, RestorePhase::CurrentArchived)) return CutoverFail(CutoverError::RecoveryRequired);
  pass(probe, "current-archived");
  if (auto held = admission.ensure_current(manifest); !held) return held;
  if (auto moved = move(files.staging, files.current, files.parent); !moved) return moved;
  files.restored_installed = true;
  pass(probe, "restored-moved");
  if (!journal.advance(pending, RestorePhase::RestoredInstalled)) return CutoverFail(CutoverError::RecoveryRequired);
  pass(probe, "restored-installed");
  if (auto held = admission.ensure_current(manifest); !held) return held;
  if (auto stored = admission.replace_current_key(new_key); !stored) return stored;
  pass(probe, "key-replaced");
  if (!journal.advance(pending, RestorePhase::NewKeyStored)) return CutoverFail(CutoverError::RecoveryRequired);
  pass(probe, "new-key-stored");
  // A success here also sets the verified mark that admit insists on in VaultRestoreAdmission.
  if (auto opened = admission.open_restored_without_admitting(manifest); !opened) return opened;
  pass(probe, "restored-verified");
  if (!journal.advance(pending, RestorePhase::Verified)) return CutoverFail(CutoverError::RecoveryRequired);
  pass(probe, "verified");
  if (auto held = admission.ensure_current(manifest); !held) return held;
  return admission.admit();
}

// Undoes the moves in reverse order: the restored folder must leave the workspace path first,
// because the rename that brings the old folder back does not replace anything. A failure at any
// point returns at once and leaves the remaining steps undone.
Cutover rollback(RestoreAdmission& admission, const RestorePlan& plan, CutoverFiles& files,
                 RestoreJournalStore& journal) {
  // Locks the vault and takes over its close generation, so the checks inside the following
  // admission calls compare against the new value.
  if (auto closed = admission.fail_closed(); !closed) return closed;
  if (files.restored_installed) {
    if (auto moved = move(files.current, files.staging, files.parent); !moved) return moved;
    files.restored_installed = false;
  }
  if (files.current_moved) {
    if (auto moved = move(files.side, files.current, files.parent); !moved) return moved;
    files.current_moved = false;
  }
  // There is no flag for the key, so the old one is written back even if the new one was never
  // stored.
  if (auto stored = admission.replace_current_key(admission.old_key()); !stored) return stored;
  if (auto reopened = admission.reopen_old_without_admitting(admission.old_audit_head()); !reopened) return reopened;
  // Read afresh because the caller's copy may be stale: an advance can write its record and then
  // fail the read-back. The journal would refuse the old revision as Changed.
  auto loaded = journal.load();
  if (!loaded || !*loaded) return CutoverFail(CutoverError::RecoveryRequired);
  PendingRestore& pending = **loaded;
  if (!matches_plan(plan, pending)) return CutoverFail(CutoverError::RecoveryRequired);
  // An earlier rollback may have ended between this advance and the clear; advancing from
  // RolledBack to RolledBack would be refused as Invalid.
  if (pending.phase != RestorePhase::RolledBack && !journal.advance(pending, RestorePhase::RolledBack))
    return CutoverFail(CutoverError::RecoveryRequired);
  // Admission comes before the clear, so a refusal leaves the journal entry in place for recovery.
  if (auto admitted = admission.admit(); !admitted) return admitted;
  if (!journal.clear(pending)) return CutoverFail(CutoverError::RecoveryRequired);
  return {};
}

// The result of the lock is dropped because the answer is RecoveryRequired either way.
Cutover closed_after(RestoreAdmission& admission) {
  (void)admission.fail_closed();
  return CutoverFail(CutoverError::RecoveryRequired);
}

// Not found, a directory, or a failure to look.
enum class Entry { Absent, Directory, Other, Unknown };
// Looks at the entry itself without following a link, so a symbolic link to a directory counts as
// Other.
Entry inspect(const fs::path& path) {
  std::error_code error;
  const auto status = fs::symlink_status(path, error);
  // A missing path can show up as an error code or as a not_found status; both count as Absent.
  if (error) return error == std::errc::no_such_file_or_directory ? Entry::Absent : Entry::Unknown;
  if (status.type() == fs::file_type::not_found) return Entry::Absent;
  return status.type() == fs::file_type::directory ? Entry::Directory : Entry::Other;
}

}  // namespace

std::string_view message(RestoreCutoverError error) {
  switch (error) {
    case CutoverError::PlanChanged:
      return "The restore plan changed. Verify the backup again.";
    case CutoverError::NoLongerAvailable:
      return "Restore is no longer available for this account. Open Talvorin again.";
    case CutoverError::MoveFailed:
      return "The workspace could not be moved safely. Check the drive and try again.";
    case CutoverError::RestoredUnreadable:
      return "The restored workspace could not be opened. Try again.";
    case CutoverError::RolledBack:
      return "The restore did not finish. Your previous workspace is ready.";
    case CutoverError::RecoveryRequired:
      return "Restore could not finish safely. Reopen Talvorin to recover the saved workspace copies.";
  }
  return "Restore could not finish safely. Reopen Talvorin to recover the saved workspace copies.";
}

WorkspaceError cutover_error(RestoreCutoverError error) {
  return WorkspaceError(WorkspaceErrorCode::VaultUnreadable, std::string(message(error)));
}

// The vault must not be null: its generation is read here, through vault_, which is declared
// earlier and therefore already initialised.
VaultRestoreAdmission::VaultRestoreAdmission(std::shared_ptr<vault::Vault> vault, vault::VaultOwner owner,
                                             vault::VaultKey old_key, AuditHead old_head, std::function<bool()> bound)
    : vault_(std::move(vault)),
      owner_(std::move(owner)),
      old_key_(std::move(old_key)),
      old_head_(old_head),
      bound_(std::move(bound)),
      generation_(vault_->close_generation()) {}

// An empty `bound` counts as still bound. The generation must equal the one taken at construction
// or by the last successful fail_closed.
Cutover VaultRestoreAdmission::check() const {
  if ((bound_ && !bound_()) || vault_->close_generation() != generation_)
    return CutoverFail(CutoverError::NoLongerAvailable);
  return {};
}

// The manifest must name the same issuer and subject as the owner and carry schema_version 28;
// anything else is answered as no longer available.
Cutover VaultRestoreAdmission::ensure_current(const BackupManifest& manifest) {
  if (auto held = check(); !held) return held;
  const auto& m = manifest.metadata;
  if (m.owner_issuer != owner_.issuer() || m.owner_subject != owner_.subject() || m.schema_version != 28)
    return CutoverFail(CutoverError::NoLongerAvailable);
  return {};
}

// Recovery has no manifest, so the journalled plan is held against the log head and old key this
// admission was built with. The keys are compared in constant time.
Cutover VaultRestoreAdmission::ensure_recovery_current(const PendingRestore& pending) {
  if (auto held = check(); !held) return held;
  if (pending.plan.old_audit_head != old_head_ ||
      CRYPTO_memcmp(pending.plan.old_key.bytes().data(), old_key_.bytes().data(), vault::VaultKey::kLength) != 0)
    return CutoverFail(CutoverError::NoLongerAvailable);
  return {};
}

Cutover VaultRestoreAdmission::replace_current_key(const vault::VaultKey& key) {
  if (auto held = check(); !held) return held;
  if (!vault::backup::replace_restore_key(*vault_, key)) return CutoverFail(CutoverError::RecoveryRequired);
  return {};
}

Cutover VaultRestoreAdmission::open_restored_without_admitting(const BackupManifest& manifest) {
  if (auto held = ensure_current(manifest); !held) return held;
  if (!vault::backup::verify_installed_restore(*vault_, owner_, manifest))
    return CutoverFail(CutoverError::RestoredUnreadable);
  verified_ = true;
  return {};
}

// The head has to be the one given at construction, and the vault must then verify against it.
Cutover VaultRestoreAdmission::reopen_old_without_admitting(const AuditHead& head) {
  if (auto held = check(); !held) return held;
  if (head != old_head_ || !vault::backup::verify_rollback_restore(*vault_, owner_, head))
    return CutoverFail(CutoverError::RecoveryRequired);
  verified_ = true;
  return {};
}

// Opens nothing itself: it confirms that a verification succeeded since the last fail_closed and
// that the vault is still not ready.
Cutover VaultRestoreAdmission::admit() {
  if (auto held = check(); !held) return held;
  if (!verified_ || vault_->ready()) return CutoverFail(CutoverError::RestoredUnreadable);
  return {};
}

// The verified mark is dropped before locking, so it is gone even if the lock fails. The
// generation is read after the lock to include whatever that changed.
Cutover VaultRestoreAdmission::fail_closed() {
  verified_ = false;
  if (!vault_->lock()) return CutoverFail(CutoverError::RecoveryRequired);
  generation_ = vault_->close_generation();
  return {};
}

// Until the journal is begun, a failure returns its own error and no folder has moved. Once it has
// begun, the failures are RolledBack, with the old workspace back in place, or RecoveryRequired;
// the error of the step that failed is not passed on.
Cutover commit_restore(RestoreAdmission& admission, vault::backup::PreparedRestore prepared,
                       RestoreJournalStore& journal, const CutoverProbe& probe) {
  // From here the folder is the cut-over's: nothing in a restore deletes it.
  const fs::path restored = prepared.directory();
  prepared.hand_over();
  const BackupManifest& manifest = prepared.manifest();
  if (auto held = admission.ensure_current(manifest); !held) return held;
  // Must precede the canonical call, which resolves links and would hide that the entry was one.
  if (inspect(restored) != Entry::Directory) return CutoverFail(CutoverError::PlanChanged);
  std::error_code error;
  CutoverFiles files;
  files.staging = fs::canonical(restored, error);
  if (error) return CutoverFail(CutoverError::PlanChanged);
  auto plan =
      RestorePlan::create(prepared.operation_id(), manifest.metadata.backup_id, files.staging.filename().string(),
                          copy_key(admission.old_key()), copy_key(prepared.key()), admission.old_audit_head());
  if (!plan) return CutoverFail(CutoverError::PlanChanged);
  if (inspect(admission.current_directory()) != Entry::Directory) return CutoverFail(CutoverError::PlanChanged);
  files.current = fs::canonical(admission.current_directory(), error);
  if (error || !files.current.has_parent_path()) return CutoverFail(CutoverError::PlanChanged);
  files.parent = files.current.parent_path();
  // Both folders must be siblings, as move syncs just the one parent. With the workspace at
  // /data/ws, a staging folder in /data is accepted and one in /tmp is refused.
  if (files.staging.parent_path() != files.parent || files.staging == files.current)
    return CutoverFail(CutoverError::PlanChanged);
  files.side = files.parent / plan->archive_leaf;
  switch (inspect(files.side)) {
    case Entry::Absent:
      break;
    case Entry::Unknown:
      return CutoverFail(CutoverError::MoveFailed);
    default:
      return CutoverFail(CutoverError::PlanChanged);
  }
  // The journal takes a plan by value; the original is kept so rollback can compare it with what
  // is stored.
  auto pending = journal.begin(plan->clone());
  if (!pending) return CutoverFail(CutoverError::RecoveryRequired);
  pass(probe, "begun");
  if (apply_restore(admission, manifest, prepared.key(), files, *pending, journal, probe)) {
    // The pending record may still be stored at this point, so the vault is locked and the outcome
    // left to recovery.
    if (!journal.clear(*pending)) return closed_after(admission);
    pass(probe, "cleared");
    return {};
  }
  if (!rollback(admission, *plan, files, journal)) return closed_after(admission);
  return CutoverFail(CutoverError::RolledBack);
}

// `pending` must be the record as the journal now holds it, since archiving compares plan,
// revision and phase.
Cutover recover_restore(RestoreAdmission& admission, const PendingRestore& pending, RestoreJournalStore& journal,
                        const CutoverProbe& probe) {
  if (auto held = admission.ensure_recovery_current(pending); !held) return held;
  // Covers a crash before the archive was written: it is created now, or accepted if it already
  // matches. The final clear requires it.
  if (!journal.archive_vault_keys(pending)) return CutoverFail(CutoverError::RecoveryRequired);
  pass(probe, "recovery-archived");
  const fs::path current = admission.current_directory();
  std::error_code error;
  if (!current.has_parent_path() || !current.has_filename()) return CutoverFail(CutoverError::PlanChanged);
  // Only the parent is resolved, because the workspace folder itself may be missing between the
  // two renames.
  const fs::path parent = fs::canonical(current.parent_path(), error);
  if (error) return CutoverFail(CutoverError::PlanChanged);
  CutoverFiles files{parent / current.filename(), parent / pending.plan.staging_leaf,
                     parent / pending.plan.archive_leaf, parent};
  const Entry entries[] = {inspect(files.current), inspect(files.staging), inspect(files.side)};
  for (const Entry entry : entries) {
    if (entry == Entry::Unknown) return CutoverFail(CutoverError::MoveFailed);
    if (entry == Entry::Other) return CutoverFail(CutoverError::RecoveryRequired);
  }
  const bool workspace = entries[0] == Entry::Directory;
  const bool staging = entries[1] == Entry::Directory;
  const bool side = entries[2] == Entry::Directory;
  // Without a workspace or side folder there is nothing to put back; with all three present, the
  // folders do not match any point between the two renames.
  if ((!workspace && !side) || (workspace && staging && side)) return CutoverFail(CutoverError::RecoveryRequired);
  // Workspace and staging present means nothing moved, so both flags stay false. Staging and side
  // means the first rename happened: true and false. Workspace and side means both did: true and
  // true.
  files.current_moved = side;
  files.restored_installed = side && workspace;
  if (!rollback(admission, pending.plan, files, journal)) return closed_after(admission);
  return {};
}

}  // namespace talvorin::services::backup
