// RestoreService: the backup file a person chose to restore, kept as one selection. `select`
// records the file; `verify` proves the typed recovery key by preparing the restore in full
// (decrypted, verified and copied under a new vault key beside the workspace folder) and
// answers the preview counts; `take_verified` hands the prepared restore to the cut-over;
// `close` and `release_workspace` discard the selection and its prepared folder. A selection
// is refused once the file, the workspace, the owner changed, or after 30 minutes.
//
// Thread safety: one instance for the process, callable from any thread; calls block. The
// selection lock (one permit) is taken without waiting by select, verify and take_verified
// (a second one is refused) and with waiting by close and release_workspace, which first
// cancel a running check. The slot mutex is a leaf held for a few statements, and guards the
// selection (GUARDED_BY, checked by clang's build). Lock order: selection lock, then slot.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "core/base/thread_annotations.hpp"
#include "core/ipc/workspace_error.hpp"
#include "domain/backup/backup.hpp"
#include "domain/backup/backup_inputs.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "vault/backup/backup_files.hpp"
#include "vault/backup/backup_restore.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::backup {

namespace restore_selection {
inline constexpr std::string_view kCheckBusy = "Wait for the current backup check to finish.";
inline constexpr std::string_view kChanged = "The selected backup changed. Choose it again.";
inline constexpr std::string_view kStopped = "The backup check was stopped.";
inline constexpr std::chrono::seconds kLifetime{1800};

// "The selected backup changed. Choose it again." (conflict)
WorkspaceError changed();
// The id when it is exactly a 36-character UUID, else `changed`.
Result<domain::Uuid> parse_id(std::string_view text);
// Of a regular file, not following a final link; else `changed`.
Result<vault::backup::FileIdentity> identify(const std::filesystem::path& path);
// Cancelled: code `cancelled`; every other variant: `validation`; each with its sentence.
WorkspaceError backup_error(domain::backup::BackupError error);
}  // namespace restore_selection

class RestoreService {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  RestoreService(
      std::shared_ptr<vault::Vault> vault, std::shared_ptr<workflow::jobs::JobManager> jobs,
      Clock clock = [] { return std::chrono::steady_clock::now(); });
  ~RestoreService();

  Result<std::string> select(const std::filesystem::path& path);
  Result<domain::backup::RestorePreview> verify(domain::backup::VerifyBackupInput input);
  // `generation`, when given, receives the vault's close generation the restore was verified under.
  Result<vault::backup::PreparedRestore> take_verified(std::string_view id, std::uint64_t* generation = nullptr);
  Status close(const domain::Uuid& id);
  void release_workspace();

  // One backup chooser open at a time in the process: false while another is.
  bool try_begin_choice() { return !choosing_.exchange(true); }
  void end_choice() { choosing_.store(false); }

 private:
  struct Selection;
  class Permit;

  std::optional<Permit> try_permit();
  Permit wait_permit();
  void release_permit();
  Status require_admitted(const Selection& selection) const;
  Status discard(const std::optional<domain::Uuid>& id);

  std::shared_ptr<vault::Vault> vault_;
  std::shared_ptr<workflow::jobs::JobManager> jobs_;
  Clock clock_;
  // The selection permit.
  std::mutex permit_mutex_;
  std::condition_variable permit_free_;
  bool permit_held_ = false;  // under permit_mutex_
  // The one selection.
  mutable core::base::Mutex slot_mutex_;
  std::unique_ptr<Selection> slot_ GUARDED_BY(slot_mutex_);
  std::atomic<bool> choosing_{false};
};

}  // namespace talvorin::services::backup
