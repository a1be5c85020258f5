#include "services/recovery_notice/recovery_notice.hpp"

#include "core/base/try.hpp"

namespace talvorin::services::recovery_notice {

void StartupRecovery::add(const StartupRecovery& more) {
  recordings += more.recordings;
  backup = backup || more.backup;
  restore = restore || more.restore;
}

std::string StartupRecovery::sentence() const {
  std::string text;
  const auto append = [&](std::string_view part) {
    if (!text.empty()) text += ' ';
    text += part;
  };
  if (recordings == 1) {
    append("A recording was cut off when Talvorin last closed; its session is marked Recording interrupted.");
  } else if (recordings > 1) {
    append(std::to_string(recordings) +
           " recordings were cut off when Talvorin last closed; their sessions are marked Recording interrupted.");
  }
  if (backup) append(kBackupUnfinished);
  if (restore) append(kRestoreRolledBack);
  return text;
}

void RecoveryNotice::restore_rolled_back() {
  std::lock_guard lock(mutex_);
  found_.restore = true;
}

Result<std::optional<StartupRecovery>> RecoveryNotice::take() {
  StartupRecovery now;
  bool check_backup = false;
  {
    std::lock_guard lock(mutex_);
    check_backup = !backup_folder_checked_;
    backup_folder_checked_ = true;
  }
  if (check_backup && parts_.clear_unfinished_backup) {
    auto cleared = parts_.clear_unfinished_backup();
    if (!cleared) {
      std::lock_guard lock(mutex_);
      backup_folder_checked_ = false;
      return std::unexpected(cleared.error());
    }
    now.backup = *cleared;
  }
  if (parts_.vault) now.recordings = parts_.vault->take_interrupted_recordings();
  std::lock_guard lock(mutex_);
  now.add(found_);
  found_ = {};
  if (now.empty()) return std::optional<StartupRecovery>();
  return std::optional<StartupRecovery>(now);
}

}  // namespace talvorin::services::recovery_notice
