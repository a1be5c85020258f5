// The one object through which the application learns of, offers, dismisses and installs a
// new release of itself. It holds the view the page shows (every change broadcast as
// "update-changed"), the release the last check found, and admits one update operation at a
// time: `operation_` is only ever tried, never waited for. Each mutex guards the member after
// it (GUARDED_BY, checked by clang's build) and is held only to copy, replace or signal that
// value: never with another, nor while the operation is tried.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "core/base/thread_annotations.hpp"
#include "domain/update/update.hpp"
#include "platform/updater/updater.hpp"
#include "services/backup/backup_service.hpp"
#include "services/update/install_confirmation.hpp"
#include "services/update/install_failure.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::update {

using domain::update::UpdateView;
using domain::update::UpdateWaitReason;

// What still runs that holds an update back, first match wins.
struct GuardSnapshot {
  bool recording = false;       // a recording that is not idle
  bool dictation = false;       // a dictation not stopped
  bool enrollment = false;      // an open voice enrollment
  bool workspace_runs = false;  // registered workspace runs
  bool jobs_active = false;     // a queued or running job
};
std::optional<UpdateWaitReason> restart_guard(const GuardSnapshot& snapshot);

// "2025-03-01 9:30:00.0 +00:00:00" for an RFC 3339 time; none when it does not parse.
std::optional<std::string> render_release_date(std::string_view rfc3339);
// The current UTC time in RFC 3339 with "+00:00".
std::string now_rfc3339_offset();

class UpdateService : public std::enable_shared_from_this<UpdateService> {
 public:
  struct Parts {
    std::optional<platform::updater::UpdaterSettings> settings;    // none: updates are not set up
    std::vector<std::uint8_t> release_public_key;                  // raw ML-DSA-65 key
    std::function<void(const nlohmann::ordered_json&)> broadcast;  // "update-changed" to every window
    std::function<bool(const nlohmann::ordered_json&)> ask_main;   // false: not delivered
    std::weak_ptr<vault::Vault> vault;
    std::function<std::optional<GuardSnapshot>()> guard;  // none: the services are gone
    std::weak_ptr<backup::BackupService> backups;
    std::function<Result<backup::RecoveryContext>()> bind_backup;
    // Replaces the process with the new version; holds the access until the process ends.
    std::function<void(vault::Vault::WriteGuard)> restart;
    platform::updater::InstallHook install_hook;
    std::chrono::milliseconds poll{100};
    std::chrono::milliseconds answer_deadline{120'000};
    std::chrono::milliseconds first_check_delay{60'000};
    std::chrono::milliseconds check_deadline{30'000};
  };

  static std::shared_ptr<UpdateService> create(Parts parts);
  explicit UpdateService(Parts parts);

  UpdateView status() const;
  void emit(const UpdateView& view);
  Status dismiss_update();
  Status install_update();
  UpdateView check_for_update(bool user_initiated);
  Status acknowledge_install(const std::string& nonce, bool proceed);
  static void start_background_tasks(const std::shared_ptr<UpdateService>& service);

  std::optional<UpdateWaitReason> check_guard_or(Status& error) const;
  // Removes what an install cut short by the end of the last run left in the install folder;
  // true when anything was. Nothing while an update operation runs.
  Result<bool> clear_unfinished_install();

 private:
  class Permit {
   public:
    explicit Permit(std::atomic<bool>* flag) : flag_(flag) {}
    Permit(Permit&& other) noexcept : flag_(std::exchange(other.flag_, nullptr)) {}
    Permit& operator=(Permit&&) = delete;
    ~Permit() {
      if (flag_) flag_->store(false);
    }

   private:
    std::atomic<bool>* flag_;
  };
  std::optional<Permit> try_operation();

  Status show_confirmation(const std::string& nonce);
  Status prepare_backup(std::stop_token stop);
  std::expected<PreparedInstall, InstallFailure> prepare_installation(std::stop_token stop);
  std::expected<std::optional<vault::Vault::WriteGuard>, InstallFailure> guarded_install(
      const platform::updater::Updater& updater, const platform::updater::Release& release, std::stop_token stop);
  void install_owned(platform::updater::Release release, Permit permit, std::stop_token stop);
  std::expected<platform::updater::BundleFile, InstallFailure> download(const platform::updater::Updater& updater,
                                                                        const platform::updater::Release& release);
  bool pause(std::stop_token stop) const;
  void record_outcome(vault::Vault& vault, bool success);

  Parts parts_;
  std::shared_ptr<InstallConfirmation> confirmation_;
  std::atomic<bool> operation_{false};
  // What the page shows.
  mutable core::base::Mutex view_mutex_;
  UpdateView view_ GUARDED_BY(view_mutex_);
  // The release the last check found, until an install takes it.
  core::base::Mutex pending_mutex_;
  std::optional<platform::updater::Release> pending_ GUARDED_BY(pending_mutex_);
  // Where a failed install left what needs recovering.
  core::base::Mutex recovery_mutex_;
  std::optional<std::string> recovery_path_ GUARDED_BY(recovery_mutex_);
  // Set while the bundle downloads: hiding the update then cancels it.
  core::base::Mutex download_mutex_;
  std::optional<std::stop_source> download_cancel_ GUARDED_BY(download_mutex_);
};

}  // namespace talvorin::services::update
