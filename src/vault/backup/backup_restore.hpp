// Restore preparation: a chosen backup turned into a complete new workspace database in a
// private folder beside the workspace folder, keyed with a fresh vault key, verified as
// thoroughly as the backup itself, its activity log checked, and proved to come from a backup
// file that did not change meanwhile. The live workspace is not touched. The folder is removed
// when the PreparedRestore goes without having been handed to the cut-over.
// Stateless; every call blocks. The control's cancel flag stops the copy and both checks.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "domain/uuid.hpp"
#include "vault/backup/backup_snapshot.hpp"
#include "vault/vault_key.hpp"

namespace talvorin::vault::backup {

inline constexpr std::string_view kRestoreFolderPrefix = ".talvorin-restore-";

class PreparedRestore {
 public:
  PreparedRestore(BackupManifest manifest, std::filesystem::path directory, domain::Uuid operation_id, VaultKey key)
      : manifest_(std::move(manifest)),
        directory_(std::move(directory)),
        operation_id_(operation_id),
        key_(std::move(key)) {}
  PreparedRestore(PreparedRestore&& other) noexcept
      : manifest_(std::move(other.manifest_)),
        directory_(std::exchange(other.directory_, {})),
        operation_id_(other.operation_id_),
        key_(std::move(other.key_)) {}
  PreparedRestore& operator=(PreparedRestore&&) = delete;
  ~PreparedRestore() { discard(); }

  const BackupManifest& manifest() const { return manifest_; }
  const std::filesystem::path& directory() const { return directory_; }
  const domain::Uuid& operation_id() const { return operation_id_; }
  const VaultKey& key() const { return key_; }
  // From here on the cut-over owns the folder: nothing removes it when this goes.
  void hand_over() { directory_.clear(); }
  // Removes the folder now and wipes the key.
  void discard();

 private:
  BackupManifest manifest_;
  std::filesystem::path directory_;
  domain::Uuid operation_id_;
  VaultKey key_;
};

// Verifies the backup, copies it into a new database in a new private folder inside `parent`
// and verifies that copy. Nothing is left in `parent` on failure.
std::expected<PreparedRestore, BackupError> prepare_restore(const std::filesystem::path& backup, const BackupKey& key,
                                                            std::int64_t schema_version, std::string_view issuer,
                                                            std::string_view subject,
                                                            const std::filesystem::path& parent, BackupControl control);

// SQLCipher's export of the backup into `target` (an empty file) under `key`, on a private
// in-memory connection; the backup is attached read-only and immutable.
std::expected<void, BackupError> rekey_into(const std::filesystem::path& backup, const BackupKey& backup_key,
                                            const std::filesystem::path& target, const VaultKey& key,
                                            BackupControl control);

}  // namespace talvorin::vault::backup
