// RecoveryNotice: what start-up recovery found cut off by the end of the last run (recordings the
// workspace's open marked interrupted, note drafts whose claim it released, a backup's unfinished files, a restore
// rolled back, a client export's unfinished folder, an update install's unfinished files, an assistant answer, draft or
// brief the run was writing), kept
// until the page takes it, so the clinician is told once and not again after a restart.
//
// Thread safety: every method may be called from any thread; `mutex_` guards the record and is
// never held across the vault or the backup folder. `take` blocks (vault, folder): call it on the
// blocking pool with a share of the workspace access.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::recovery_notice {

inline constexpr std::string_view kBackupUnfinished =
    "The last backup did not finish; its unfinished files were removed. Back up again from Settings.";
inline constexpr std::string_view kRestoreRolledBack =
    "The last restore did not finish; the workspace was put back as it was before it.";
inline constexpr std::string_view kExportUnfinished =
    "A client records export did not finish; its unfinished folder, with the client's records, was removed. "
    "Export the client records again.";
inline constexpr std::string_view kInstallUnfinished =
    "An update did not finish installing; its unfinished files were removed. Check for updates to install it again.";
inline constexpr std::string_view kNoteDraftCutOff =
    "A note draft was cut off when Talvorin last closed and was not saved. Draft the note again.";
inline constexpr std::string_view kAssistantAnswerCutOff =
    "An assistant answer was cut off when Talvorin last closed; your question is still in its chat. Ask it again.";
inline constexpr std::string_view kAssistantDraftCutOff =
    "An assistant draft was cut off when Talvorin last closed and was not saved. Draft it again.";
inline constexpr std::string_view kOneChangeLost =
    "The computer stopped before your last saved change reached the disk, so it is missing; the activity log "
    "records the loss. Check your most recent work.";
inline constexpr std::string_view kAssistantBriefCutOff =
    "A preparation brief was cut off when Talvorin last closed and was not saved. Prepare it again.";

// The assistant request the last run was writing when it ended.
enum class CutOffAssistant { None, Answer, Draft, Brief };

struct StartupRecovery {
  std::uint64_t recordings = 0;
  bool backup = false;
  bool restore = false;
  bool client_export = false;
  bool install = false;
  CutOffAssistant assistant = CutOffAssistant::None;
  std::uint64_t note_drafts = 0;
  // Recordings this run stopped when the workspace failed closed under them (a write refused for
  // want of space, or another that could not be trusted), apart from `recordings`, which the end
  // of a run cut off.
  std::uint64_t stopped_for_no_space = 0;
  std::uint64_t stopped_by_failed_write = 0;

  // Activity-log entries lost with the database's newest commits (a power cut before they
  // reached the disk).
  std::uint64_t lost_log_entries = 0;

  bool empty() const {
    return recordings == 0 && !backup && !restore && !client_export && !install && assistant == CutOffAssistant::None &&
           note_drafts == 0 && stopped_for_no_space == 0 && stopped_by_failed_write == 0 && lost_log_entries == 0;
  }
  void add(const StartupRecovery& more);
  // One sentence for each kind found: lost changes, recordings, note drafts, the backup, the
  // restore, the export, the install, the assistant's request.
  std::string sentence() const;
  friend bool operator==(const StartupRecovery&, const StartupRecovery&) = default;
};

class RecoveryNotice {
 public:
  struct Parts {
    std::shared_ptr<vault::Vault> vault;
    // Removes an interrupted backup's files from the backup folder; true when any were removed.
    std::function<Result<bool>()> clear_unfinished_backup;
    // Removes an interrupted client export's staging folder; true when one was removed.
    std::function<Result<bool>()> clear_unfinished_export;
    // Removes an interrupted update install's files; true when any were removed.
    std::function<Result<bool>()> clear_unfinished_install;
    // Takes the record of the assistant request the last run ended in.
    std::function<Result<CutOffAssistant>()> take_cut_off_assistant;
  };
  explicit RecoveryNotice(Parts parts) : parts_(std::move(parts)) {}

  // The start-up stage of an unlock rolled back a restore a crash left unfinished.
  void restore_rolled_back();
  // What was found since the last take, none when nothing was; the record is empty afterwards.
  // The backup folder, the export records, the install folder and the assistant's record are
  // looked at once per run.
  Result<std::optional<StartupRecovery>> take();

 private:
  Parts parts_;
  std::mutex mutex_;
  StartupRecovery found_;
  bool leftovers_checked_ = false;
};

}  // namespace talvorin::services::recovery_notice
