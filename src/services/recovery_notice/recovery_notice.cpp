/*
 * Collects what was found cut off and turns it into text. A take first runs the leftover checks,
 * then empties the vault's counters, and last merges in `found_`, which carries a rolled-back
 * restore and whatever an earlier, failed take had already found. The text is built from a
 * finished record alone, so it needs neither the lock nor the vault.
 */
#include "services/recovery_notice/recovery_notice.hpp"

#include "core/base/try.hpp"

namespace talvorin::services::recovery_notice {

void StartupRecovery::add(const StartupRecovery& more) {
  recordings += more.recordings;
  note_drafts += more.note_drafts;
  stopped_for_no_space += more.stopped_for_no_space;
  stopped_by_failed_write += more.stopped_by_failed_write;
  lost_log_entries += more.lost_log_entries;
  // Counts add up and flags stay set, but there is room for one assistant request: a later one
  // replaces an earlier one, and None leaves the earlier one in place.
  if (more.assistant != CutOffAssistant::None) assistant = more.assistant;
  backup = backup || more.backup;
  restore = restore || more.restore;
  client_export = client_export || more.client_export;
  install = install || more.install;
}

std::string StartupRecovery::sentence() const {
  std::string text;
  const auto append = [&](std::string_view part) {
    if (!text.empty()) text += ' ';
    text += part;
  };
  if (lost_log_entries == 1) {
    append(kOneChangeLost);
  } else if (lost_log_entries > 1) {
    append("The computer stopped before your last " + std::to_string(lost_log_entries) +
           " saved changes reached the disk, so they are missing; the activity log records the loss. Check your "
           "most recent work.");
  }
  if (recordings == 1) {
    append("A recording was cut off when Talvorin last closed; its session is marked Recording interrupted.");
  } else if (recordings > 1) {
    append(std::to_string(recordings) +
           " recordings were cut off when Talvorin last closed; their sessions are marked Recording interrupted.");
  }
  // A count of zero adds nothing. With 2 and "the disk was full" the text reads "2 recordings
  // stopped because the disk was full; their sessions are marked Recording interrupted."
  const auto stopped = [&](std::uint64_t count, std::string_view because) {
    if (count == 1) {
      append("A recording stopped because " + std::string(because) + "; its session is marked Recording interrupted.");
    } else if (count > 1) {
      append(std::to_string(count) + " recordings stopped because " + std::string(because) +
             "; their sessions are marked Recording interrupted.");
    }
  };
  stopped(stopped_for_no_space, "the disk was full");
  stopped(stopped_by_failed_write, "Talvorin could not save your records");
  if (note_drafts == 1) {
    append(kNoteDraftCutOff);
  } else if (note_drafts > 1) {
    append(std::to_string(note_drafts) +
           " note drafts were cut off when Talvorin last closed and were not saved. Draft the notes again.");
  }
  if (backup) append(kBackupUnfinished);
  if (restore) append(kRestoreRolledBack);
  if (client_export) append(kExportUnfinished);
  if (install) append(kInstallUnfinished);
  switch (assistant) {
    case CutOffAssistant::None:
      break;
    case CutOffAssistant::Answer:
      append(kAssistantAnswerCutOff);
      break;
    case CutOffAssistant::Draft:
      append(kAssistantDraftCutOff);
      break;
    case CutOffAssistant::Brief:
      append(kAssistantBriefCutOff);
      break;
  }
  return text;
}

void RecoveryNotice::restore_rolled_back() {
  std::lock_guard lock(mutex_);
  found_.restore = true;
}

Result<std::optional<StartupRecovery>> RecoveryNotice::take() {
  StartupRecovery now;
  bool check_leftovers = false;
  {
    std::lock_guard lock(mutex_);
    // Reading and setting the flag under one lock lets a single take claim the checks when two run
    // at once; the other goes straight on to the vault's counters.
    check_leftovers = !leftovers_checked_;
    leftovers_checked_ = true;
  }
  if (check_leftovers) {
    // Each check removes what it found before it answers, so one that fails after another
    // succeeded is asked again at the next take and the found ones are still told.
    const auto check = [&](const std::function<Result<bool>()>& clear, bool& found) -> Status {
      // A check that was not supplied counts as a success that found nothing, and leaves its flag
      // false.
      if (!clear) return {};
      auto cleared = clear();
      if (!cleared) return std::unexpected(cleared.error());
      found = *cleared;
      return {};
    };
    Status checked = check(parts_.clear_unfinished_backup, now.backup);
    if (checked) checked = check(parts_.clear_unfinished_export, now.client_export);
    if (checked) checked = check(parts_.clear_unfinished_install, now.install);
    if (checked && parts_.take_cut_off_assistant) {
      if (auto cut = parts_.take_cut_off_assistant(); cut) {
        now.assistant = *cut;
      } else {
        checked = std::unexpected(cut.error());
      }
    }
    if (!checked) {
      std::lock_guard lock(mutex_);
      // Lets the next take run the checks again and keeps what this one found. If the backup's
      // files were removed and the export check then failed, `backup` waits in `found_`, since a
      // repeated backup check would no longer find them. The vault's counters have not been taken
      // yet at this point, so returning early loses none of them.
      leftovers_checked_ = false;
      found_.add(now);
      return std::unexpected(checked.error());
    }
  }
  if (parts_.vault) {
    // Of the recordings the open found interrupted, those this run saw stop are told as such.
    const std::uint64_t interrupted = parts_.vault->take_interrupted_recordings();
    const auto stopped = parts_.vault->take_stopped_recordings(interrupted);
    now.stopped_for_no_space = stopped.no_space;
    now.stopped_by_failed_write = stopped.other;
    // With 3 interrupted, 1 stopped for space and 1 by another failed write, 1 is left as cut off
    // by the last close. The subtraction is unsigned, so the two stopped counts together must not
    // exceed `interrupted`.
    now.recordings = interrupted - stopped.no_space - stopped.other;
    now.note_drafts = parts_.vault->take_interrupted_drafts();
    now.lost_log_entries = parts_.vault->take_lost_log_entries();
  }
  // Merging and clearing happen under one lock, so a restore reported meanwhile lands either in
  // this answer or in the next.
  std::lock_guard lock(mutex_);
  now.add(found_);
  found_ = {};
  if (now.empty()) return std::optional<StartupRecovery>();
  return std::optional<StartupRecovery>(now);
}

}  // namespace talvorin::services::recovery_notice
