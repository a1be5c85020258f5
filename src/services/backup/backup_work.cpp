/*
 * Carries one encrypted backup from the open vault to a verified, recorded file in the chosen
 * folder. backup_work obtains the key and the source and passes them to write_backup, which tests
 * the folder, clears leftovers, exports into a staging file, syncs and verifies it, and only then
 * publishes it. Back in backup_work the file is entered in the vault's history and older backups
 * are pruned. BackupControl accompanies the steps for cancellation and progress. The caller must
 * let only one backup run at a time, because leftovers are recognised by names that a running
 * backup uses too.
 */
#include "services/backup/backup_work.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "core/base/try.hpp"
#include "vault/backup/backup_snapshot.hpp"
#include "vault/backup/backup_source.hpp"
#include "vault/backup/backup_store.hpp"
#include "vault/time_text.hpp"
#include "vault/vault_owner.hpp"
#include "platform/log/log.hpp"

namespace talvorin::services::backup {
namespace {

namespace fs = std::filesystem;
namespace vb = vault::backup;
using domain::backup::BackupStage;

// Shared by the failures between publication and the finished history entry, when the file exists
// but the vault may not know of it.
constexpr std::string_view kRecordFailed =
    "The backup was saved, but its activity record could not be verified. Unlock the workspace before continuing.";

std::string random_suffix() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device device;
  // The bounds are inclusive: 62 characters and the terminating null make sizeof 63, so the last
  // usable index is 61. One more and a null could end up in a file name.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
  std::string out;
  for (int i = 0; i < 6; ++i) out.push_back(kChars[pick(device)]);
  return out;
}

BackupError report(BackupError error, const BackupControl& control) {
  // Logs the stage reached at the failure and returns the error unchanged, so the call can wrap a
  // return value.
  platform::log::warning("backup: stage={} kind={}", control.stage(), error);
  return error;
}

// A file in the destination that is removed when it goes, unless released.
class OwnedFile {
 public:
  OwnedFile() = default;
  explicit OwnedFile(fs::path path) : path_(std::move(path)) {}
  // The source is emptied explicitly: a moved-from path has no guaranteed value, and its
  // destructor could otherwise unlink the file the new owner holds.
  OwnedFile(OwnedFile&& other) noexcept : path_(std::exchange(other.path_, {})) {}
  OwnedFile& operator=(OwnedFile&& other) noexcept {
    drop();
    path_ = std::exchange(other.path_, {});
    return *this;
  }
  ~OwnedFile() { drop(); }
  const fs::path& path() const { return path_; }
  // Tells whether the unlink worked, which the destructor cannot. The path is cleared even on
  // failure, so there is no second try; an empty guard counts as removed.
  bool remove() {
    if (path_.empty()) return true;
    const bool removed = ::unlink(path_.c_str()) == 0;
    path_.clear();
    return removed;
  }
  // For a file that was renamed or handed on, whose old name must no longer be unlinked.
  void release() { path_.clear(); }

 private:
  void drop() {
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  fs::path path_;
};

// Creates the file exclusively, owner-only.
std::expected<int, BackupError> create_exclusive(const fs::path& path) {
  // O_EXCL refuses a name that exists, even as a dangling symlink, so nothing present is
  // overwritten. Each failure, a name collision included, becomes DestinationUnavailable. The
  // caller closes the descriptor.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(BackupError::DestinationUnavailable);
  return fd;
}

// The folder must take a full sync, an exclusive rename and a removal before anything is
// written to it.
std::expected<void, BackupError> probe_folder(const fs::path& folder, BackupControl control) {
  // unfinished_backup_name accepts this prefix, also with ".published" added, so a probe left by a
  // crash is removed by the next backup.
  const std::string name = ".talvorin-backup-probe-" + random_suffix();
  const fs::path probe = folder / name;
  const auto fd = create_exclusive(probe);
  if (!fd) return std::unexpected(fd.error());
  OwnedFile created(probe);
  const bool synced = static_cast<bool>(vb::sync_file(*fd));
  ::close(*fd);
  if (!synced) return std::unexpected(BackupError::DestinationUnavailable);
  const fs::path moved = folder / (name + ".published");
  constexpr unsigned kNoReplace = 1;
  // With this flag the rename fails with EEXIST instead of replacing a file. Other errors, such as
  // EINVAL from a file system that lacks the flag, mean that the folder cannot take the exclusive
  // rename publication needs.
  if (::renameat2(AT_FDCWD, probe.c_str(), AT_FDCWD, moved.c_str(), kNoReplace) != 0) {
    if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);
    return std::unexpected(errno == EEXIST ? BackupError::DestinationUnavailable : BackupError::DestinationUnsupported);
  }
  // Ownership follows the file from the old name to the new one, so a later early return unlinks
  // the right name.
  created.release();
  OwnedFile published(moved);
  if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);
  const bool folder_synced = static_cast<bool>(vb::sync_directory(folder));
  // remove() stands on the left so that it runs whatever the sync gave. A failed removal alone
  // yields DestinationUnavailable; if the sync failed as well, the next line reports
  // DestinationUnsupported.
  if (!published.remove() && folder_synced) return std::unexpected(BackupError::DestinationUnavailable);
  if (!folder_synced) return std::unexpected(BackupError::DestinationUnsupported);
  // The first folder sync covered the rename, this one covers the removal.
  if (!vb::sync_directory(folder)) return std::unexpected(BackupError::DestinationUnsupported);
  return {};
}

struct Published {
  fs::path path;
  vb::BackupMetadata metadata;
  // Travels up through BackupCompletion into the closing message of the job.
  bool earlier_unfinished = false;
};

// The names this code gives files it writes before publication, and the journals the database
// adds beside a staging file.
bool unfinished_backup_name(std::string_view name) {
  // Example: ".talvorin-backup-aB3xY9.staging-wal" matches, while the same name ending in ".db"
  // does not, because both the prefix and one of the endings are required.
  constexpr std::string_view kPrefix = ".talvorin-backup-";
  if (!name.starts_with(kPrefix)) return false;
  if (name.starts_with(".talvorin-backup-probe-")) return true;
  for (std::string_view end : {".staging", ".staging-journal", ".staging-wal", ".staging-shm"})
    if (name.ends_with(end)) return true;
  return false;
}

// Steps from the destination checks to the folder sync after publication.
std::expected<Published, BackupError> write_backup(vault::backup::BackupSource source, const fs::path& destination,
                                                   const domain::backup::recovery_key::BackupKey& key,
                                                   const vb::BackupMetadata& metadata, BackupControl control,
                                                   const vb::StepProbe& probe) {
  // Cancellation is looked at between the steps and passed into the long ones. Once publish has
  // returned, this function no longer checks it, so a file already in place is still synced and
  // returned.
  if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);
  std::error_code error;
  // Resolved once, so the staging file, the publication and the syncs use the same real folder
  // even if a symlink in the configured path changes meanwhile.
  const fs::path folder = fs::canonical(destination, error);
  if (error || !fs::is_directory(folder, error)) return std::unexpected(BackupError::DestinationUnavailable);
  if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);
  if (auto probed = probe_folder(folder, control); !probed) return std::unexpected(probed.error());
  // Must come before this run creates its own staging file, whose name matches the same pattern
  // and would be deleted with the leftovers.
  const bool earlier_unfinished = remove_unfinished_backup_files(folder) > 0;

  const fs::path staging_path = folder / (".talvorin-backup-" + random_suffix() + ".staging");
  const auto fd = create_exclusive(staging_path);
  if (!fd) return std::unexpected(fd.error());
  ::close(*fd);
  // From here until the release before publication, each early return removes the staging file.
  OwnedFile staging(staging_path);
  if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);
  if (auto valid = vb::validate_metadata(metadata); !valid) return std::unexpected(valid.error());
  struct stat info {};
  if (::lstat(staging_path.c_str(), &info) != 0) return std::unexpected(BackupError::DestinationUnavailable);
  // The export must begin with the empty regular file just created; lstat looks at the name itself
  // and does not follow a symlink.
  if (!S_ISREG(info.st_mode) || info.st_size != 0) return std::unexpected(BackupError::AlreadyExists);

  // The hook is called just before the step it names. An empty std::function is skipped, as
  // calling it would throw std::bad_function_call.
  if (probe) probe("export", control);
  auto exported = vb::export_with_snapshot(*source.connection, staging_path, key, metadata, control);
  // Let go before the result is looked at, so the source is released after a failed export too and
  // is not held through verification and publication.
  source.connection.reset();
  if (!exported) return std::unexpected(exported.error());
  {
    // Synced before publication, so the final name is not given to data that may still be only in
    // memory. A new read-only descriptor will do, since a sync concerns the file rather than the
    // descriptor.
    const int data = ::open(staging_path.c_str(), O_RDONLY | O_CLOEXEC);
    if (data < 0) return std::unexpected(BackupError::DestinationUnavailable);
    const bool synced = static_cast<bool>(vb::sync_file(data));
    ::close(data);
    if (!synced) return std::unexpected(BackupError::DestinationUnavailable);
  }
  if (probe) probe("verify", control);
  auto verified = vb::verify_backup(staging_path, key, metadata.schema_version, metadata.owner_issuer,
                                    metadata.owner_subject, control);
  if (!verified) return std::unexpected(verified.error());
  // Opening with the key is not enough: what is read back must equal what the export reported.
  if (!(*verified == *exported)) return std::unexpected(BackupError::VerificationFailed);
  if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);

  control.set_stage(BackupStage::Publishing);
  staging.release();  // publication consumes it
  auto published = vb::publish(staging_path, folder, metadata.created_at_ms, control, probe);
  if (!published) return std::unexpected(published.error());
  if (probe) probe("folder-sync", control);
  // The file has been published by now, so a failed sync has an error of its own. backup_work then
  // returns before a history entry is made.
  if (!vb::sync_directory(folder)) return std::unexpected(BackupError::PublishedButNotSynced);
  return Published{*published, metadata, earlier_unfinished};
}

// Compared component by component; no parent counts as different.
bool same_folder(const fs::path& published, const std::string& destination) {
  if (!published.has_parent_path()) return false;
  // Path comparison goes by components, so "/a//b" equals "/a/b", and "/a/bc" is not mistaken for
  // it as a text prefix would be.
  return published.parent_path() == fs::path(destination);
}

}  // namespace

std::size_t remove_unfinished_backup_files(const fs::path& folder) {
  std::size_t removed = 0;
  std::error_code error;
  // A folder that cannot be opened, or an error part-way, ends the loop without an exception, and
  // the count so far is returned.
  for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
    const std::string name = it->path().filename().string();
    if (!unfinished_backup_name(name)) continue;
    struct stat info {};
    // The name alone does not decide: only regular files owned by the current user are removed, so
    // links, directories and other users' files stay.
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  // A failed sync is ignored, as a leftover that reappears is found again next time.
  if (removed > 0) (void)vb::sync_directory(folder);
  return removed;
}

WorkspaceError backup_error(BackupError error) {
  // Cancelled keeps its own code because run_job decides by it whether to start over or end the
  // job as cancelled; the other errors become vault errors with their own message.
  if (error == BackupError::Cancelled) return WorkspaceError::cancelled("Backup cancelled.");
  return WorkspaceError::vault(std::string(domain::backup::message(error)));
}

Result<BackupCompletion> backup_work(vault::Vault& vault, RecoveryKeyService& keys, const RecoveryContext& context,
                                     const std::string& backup_id, BackupControl control, const vb::StepProbe& probe) {
  if (control.is_cancelled()) return std::unexpected(WorkspaceError::cancelled("Backup cancelled."));
  // access is not used again by name, but it lives until the function returns and so covers the
  // recording and pruning as well.
  auto [key, access] = TRY(keys.backup_key(context));
  const auto configuration = TRY(vb::backup_configuration(vault));
  if (!configuration.destination) return std::unexpected(WorkspaceError::validation("Choose a backup folder first."));
  // The folder is settled here: writing, recording and pruning use this value even if the setting
  // changes during the run.
  const std::string destination = configuration.destination->string();
  auto source = TRY(vault::backup::open_backup_source_with_owner(vault));
  vb::BackupMetadata metadata;
  const auto id = domain::Uuid::parse(backup_id);
  if (!id) return std::unexpected(WorkspaceError::internal("The encrypted backup could not continue. Try again."));
  metadata.backup_id = *id;
  // One time serves the metadata, the publication and the history entry; reading the clock again
  // would make them disagree.
  metadata.created_at_ms = vault::now_unix_ms();
  metadata.app_version = std::string(vb::kAppVersion);
  metadata.schema_version = 28;
  metadata.owner_issuer = source.owner->issuer();
  metadata.owner_subject = source.owner->subject();
  // Copied now, because source is moved into write_backup and the history entry needs the owner
  // afterwards.
  const vault::VaultOwner owner = *source.owner;

  auto written = write_backup(std::move(source), *configuration.destination, key, metadata, control, probe);
  if (!written) return std::unexpected(backup_error(report(written.error(), control)));

  // The record: from here the published file stays whatever happens.
  const auto record_failed = [](WorkspaceErrorCode code) { return WorkspaceError(code, std::string(kRecordFailed)); };
  if (!same_folder(written->path, destination)) return std::unexpected(record_failed(WorkspaceErrorCode::Validation));
  auto managed = vb::ManagedBackup::capture(written->path, metadata.backup_id.to_string(), metadata.created_at_ms);
  if (!managed) return std::unexpected(record_failed(WorkspaceErrorCode::VaultError));
  if (probe) probe("record", control);
  if (auto recorded = vb::record_backup(vault, owner, *managed, destination); !recorded)
    return std::unexpected(record_failed(recorded.error().code()));
  if (probe) probe("prune", control);

  const auto history = TRY(vb::managed_backups(vault, fs::path(destination)));
  auto pruned = vb::prune_backups(fs::path(destination), history, control);
  if (!pruned) {
    // The backup is recorded by now, so a cancel during pruning ends as success with the cleanup
    // deferred. run_job sees no Cancelled error, and a recording that starts here does not make
    // the backup run again.
    if (pruned.error() == BackupError::Cancelled) return BackupCompletion{true, written->earlier_unfinished};
    // Other pruning errors fail the call, though the new file and its history entry stay.
    return std::unexpected(WorkspaceError::vault(
        "The backup was verified, but older backups could not be cleaned up. Check the backup folder."));
  }
  // Entries leave the history for files removed just now, found missing or found changed. With 2,
  // 1 and 0 of these, three entries go.
  std::vector<std::string> forgotten = pruned->removed;
  forgotten.insert(forgotten.end(), pruned->missing.begin(), pruned->missing.end());
  forgotten.insert(forgotten.end(), pruned->changed.begin(), pruned->changed.end());
  TRY_VOID(vb::remove_backup_history(vault, forgotten));
  control.set_stage(BackupStage::Complete);
  return BackupCompletion{false, written->earlier_unfinished};
}

}  // namespace talvorin::services::backup
