/*
 * Turns backup, restore and recovery-key records into JSON for the page, and supplies the words
 * and sentences for stages and failures. Two fixed tables, indexed by enumerator, feed as_str,
 * log_name, debug_name and message, so logs and callers see the same names. The helpers
 * destination_name and is_overdue compute values from plain arguments and keep no state.
 */
#include "domain/backup/backup.hpp"

#include <array>
#include <limits>

#include "core/base/try.hpp"
#include "domain/unicode_text.hpp"
#include "platform/log/log.hpp"

namespace talvorin::domain::backup {

using domain::Decoded;
using domain::FieldReader;
using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Must follow the order of BackupStage, whose numeric value is the index here and is also what
// BackupControl stores in its atomic cell.
constexpr std::array<platform::log::Token, 6> kStages{"Queued",     "Exporting", "Verifying",
                                                      "Publishing", "Pruning",   "Complete"};

struct ErrorRow {
  platform::log::Token name;
  std::string_view message;
};

// One row per BackupError in declaration order; a row out of place would pair a failure with
// another failure's sentence.
constexpr std::array<ErrorRow, 11> kErrors{{
    {"Cancelled", "The backup operation was cancelled."},
    {"SourceUnavailable", "Talvorin could not read the encrypted workspace. Unlock it and try again."},
    {"DestinationUnavailable", "Choose an available backup folder with enough free space and try again."},
    {"DestinationUnsupported",
     "This folder cannot safely save completed backups. Choose another backup folder or drive."},
    {"VerificationFailed",
     "The encrypted backup could not be verified. Your current workspace is unchanged. To restore, choose another "
     "backup file; to back up, try again or choose another backup folder."},
    {"DifferentAccount",
     "This backup belongs to a different Talvorin account. Sign in with the account that made it, or choose a backup "
     "of this account."},
    {"DifferentSchema", "This backup uses a different workspace schema. Use the matching Talvorin version."},
    {"AlreadyExists", "That backup filename already exists. Choose another destination or try again later."},
    {"SourceChanged", "The selected backup changed. Choose it again."},
    {"PublishedButNotSynced",
     "The backup was published, but its destination could not be fully synced. Check the drive and back up again."},
    {"DiskFull", "The disk is full. Free some space, then try again."},
}};

// Copies valid sequences unchanged and writes U+FFFD for each invalid one. Comparing the source
// bytes tells a decoding failure from a U+FFFD really present in the text. The loop ends only
// because decode_at moves `i` forward.
std::string replace_invalid_utf8(std::string_view bytes) {
  std::string out;
  std::size_t i = 0;
  while (i < bytes.size()) {
    const std::size_t start = i;
    const char32_t c = domain::decode_at(bytes, i);
    if (c == 0xFFFD && bytes.substr(start, i - start) != "\xEF\xBF\xBD") {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

// Absence is written as null, so the key stays present and differs from a stored 0.
ordered_json optional_int(const std::optional<std::int64_t>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

}  // namespace

// Trailing separators are dropped before the last component is taken: "/mnt/usb/backups/" gives
// "backups", while "/" and ".." give none.
std::optional<std::string> destination_name(const std::optional<std::filesystem::path>& folder) {
  if (!folder) return std::nullopt;
  std::string text = folder->string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  while (text.size() > 2 && text.ends_with("/.")) text.resize(text.size() - 2);
  const std::size_t slash = text.rfind('/');
  const std::string last = slash == std::string::npos ? text : text.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return std::nullopt;
  return replace_invalid_utf8(last);
}

bool is_overdue(std::int64_t now_ms, std::optional<std::int64_t> last_success_at_ms,
                std::int64_t workspace_created_at_ms) {
  const std::int64_t since = last_success_at_ms.value_or(workspace_created_at_ms);
  std::int64_t elapsed = 0;
  // On overflow the result is clamped by direction. A negative `since` can only overflow upwards,
  // giving the maximum and overdue; otherwise the true difference is hugely negative, giving the
  // minimum and not overdue. A clock set back before `since` also reads as not overdue.
  if (__builtin_sub_overflow(now_ms, since, &elapsed)) {
    elapsed = since < 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return elapsed >= kBackupOverdueAfterMs;
}

ordered_json BackupSettings::to_json() const {
  ordered_json out;
  out["destinationName"] = destination_name ? ordered_json(*destination_name) : ordered_json(nullptr);
  out["automatic"] = automatic;
  out["lastSuccessAtMs"] = optional_int(last_success_at_ms);
  out["recoveryKeyConfigured"] = recovery_key_configured;
  out["overdue"] = overdue;
  return out;
}

ordered_json BackupHandle::to_json() const {
  ordered_json out;
  out["id"] = id;
  return out;
}

ordered_json RestorePreview::to_json() const {
  ordered_json out;
  out["id"] = id;
  out["createdAtMs"] = created_at_ms;
  out["clients"] = clients;
  out["sessions"] = sessions;
  out["notes"] = notes;
  return out;
}

ordered_json RecoveryKeyReveal::to_json() const {
  ordered_json out;
  out["id"] = id;
  // Copies the key out of its SecretString into ordinary JSON text, so the returned object itself
  // holds the secret.
  out["key"] = std::string(key.view());
  if (confirmation_groups) {
    out["confirmationGroups"] = ordered_json::array({confirmation_groups->first, confirmation_groups->second});
  } else {
    out["confirmationGroups"] = nullptr;
  }
  return out;
}

std::string_view as_str(RecoveryKeyAction action) { return kRecoveryKeyActionWords.word(action); }

std::string_view as_str(BackupStage stage) { return log_name(stage).view(); }
platform::log::Token log_name(BackupStage stage) { return kStages[static_cast<std::size_t>(stage)]; }

// The bound keeps log_name's index inside kStages: 5 gives Complete, 6 falls back.
BackupStage stage_from_value(std::uint8_t value) {
  return value < kStages.size() ? static_cast<BackupStage>(value) : BackupStage::Queued;
}

std::string_view message(BackupError error) { return kErrors[static_cast<std::size_t>(error)].message; }

std::string_view debug_name(BackupError error) { return log_name(error).view(); }
platform::log::Token log_name(BackupError error) { return kErrors[static_cast<std::size_t>(error)].name; }

}  // namespace talvorin::domain::backup
