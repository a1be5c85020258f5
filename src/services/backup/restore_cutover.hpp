// The restore cut-over: replaces the live workspace folder with a prepared restored one by
// renames within their common parent, swaps the vault key and verifies the result, advancing
// the restore journal after every step. A failed step puts the previous folder and key back;
// a process that dies part-way leaves a journal from which the next unlock or sign-in rolls
// the restore back (`recover_restore`). Whatever it needs from the workspace (its folder, key
// and log head, opening and closing the vault) it asks through a RestoreAdmission.
//
// Thread safety: both entry points block and run while the caller holds the workspace
// exclusively with the vault locked; nothing else may touch the folder, the key or the journal.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "services/backup/restore_journal.hpp"
#include "vault/backup/backup_restore.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::backup {

enum class RestoreCutoverError {
  PlanChanged,
  NoLongerAvailable,
  MoveFailed,
  RestoredUnreadable,
  RolledBack,
  RecoveryRequired
};
std::string_view message(RestoreCutoverError error);
// Code `vault_unreadable` with the error's sentence.
WorkspaceError cutover_error(RestoreCutoverError error);

using Cutover = std::expected<void, RestoreCutoverError>;

class RestoreAdmission {
 public:
  virtual ~RestoreAdmission() = default;
  virtual std::filesystem::path current_directory() const = 0;
  virtual const vault::VaultKey& old_key() const = 0;
  virtual AuditHead old_audit_head() const = 0;
  virtual Cutover ensure_current(const vault::backup::BackupManifest& manifest) = 0;
  virtual Cutover ensure_recovery_current(const PendingRestore& pending) = 0;
  virtual Cutover replace_current_key(const vault::VaultKey& key) = 0;
  virtual Cutover open_restored_without_admitting(const vault::backup::BackupManifest& manifest) = 0;
  virtual Cutover reopen_old_without_admitting(const AuditHead& head) = 0;
  virtual Cutover admit() = 0;
  virtual Cutover fail_closed() = 0;
};

// The admission over a vault that its owner keeps closed while the cut-over runs. `bound`
// answers whether the workspace is still the owner's and not shutting down.
class VaultRestoreAdmission final : public RestoreAdmission {
 public:
  VaultRestoreAdmission(std::shared_ptr<vault::Vault> vault, vault::VaultOwner owner, vault::VaultKey old_key,
                        AuditHead old_head, std::function<bool()> bound = {});

  std::filesystem::path current_directory() const override { return vault_->directory(); }
  const vault::VaultKey& old_key() const override { return old_key_; }
  AuditHead old_audit_head() const override { return old_head_; }
  Cutover ensure_current(const vault::backup::BackupManifest& manifest) override;
  Cutover ensure_recovery_current(const PendingRestore& pending) override;
  Cutover replace_current_key(const vault::VaultKey& key) override;
  Cutover open_restored_without_admitting(const vault::backup::BackupManifest& manifest) override;
  Cutover reopen_old_without_admitting(const AuditHead& head) override;
  Cutover admit() override;
  Cutover fail_closed() override;

 private:
  Cutover check() const;

  std::shared_ptr<vault::Vault> vault_;
  vault::VaultOwner owner_;
  vault::VaultKey old_key_;
  AuditHead old_head_;
  std::function<bool()> bound_;
  std::uint64_t generation_;
  bool verified_ = false;
};

// Told each step of a cut-over as it is passed; tests end the process there to prove what a
// crash at that point leaves behind. Empty in the application.
using CutoverProbe = std::function<void(std::string_view step)>;

Cutover commit_restore(RestoreAdmission& admission, vault::backup::PreparedRestore prepared,
                       RestoreJournalStore& journal, const CutoverProbe& probe = {});
Cutover recover_restore(RestoreAdmission& admission, const PendingRestore& pending, RestoreJournalStore& journal,
                        const CutoverProbe& probe = {});

}  // namespace talvorin::services::backup
