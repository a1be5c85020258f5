/*
 * Names, publishes, records and prunes backup files in a destination folder. A finished staging
 * file goes through publish, which renames it to a free name; ManagedBackup::capture then ties
 * that name to the file's identity, and the record travels as JSON text through to_json_text and
 * parse. prune_backups later compares each record with the file now on disk and deletes only files
 * whose identity still matches. No state is kept between calls, so the history passed in is the
 * sole memory of what was written.
 */
#include "vault/backup/backup_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <set>

#include <sys/syscall.h>

#include "domain/uuid.hpp"

namespace talvorin::vault::backup {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::string_view kPrefix = "Talvorin backup ";
constexpr std::string_view kSuffix = ".talvorinbackup";
// Latest creation time that gets a name, in milliseconds; it keeps the year at four digits.
constexpr std::int64_t kLastMillisecond = 253402300799999;

// Reads errno, so it must run before any other call that could overwrite it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// renameat2 with RENAME_NOREPLACE: fails with EEXIST instead of replacing a file.
int rename_no_replace(const fs::path& from, const fs::path& to) {
  constexpr unsigned kNoReplace = 1;
  return static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), kNoReplace));
}

// Checks the JSON type before converting, because get would turn 1.5 into 1 without complaint. An
// unsigned field also refuses negative numbers such as -1, which would otherwise wrap to a huge
// value.
template <class T>
bool read_field(const json& object, const char* key, T& out) {
  const auto found = object.find(key);
  if (found == object.end()) return false;
  if constexpr (std::is_unsigned_v<T>) {
    if (!found->is_number_unsigned()) return false;
  } else {
    if (!found->is_number_integer()) return false;
  }
  out = found->get<T>();
  return true;
}

bool has_only_keys(const json& object, std::initializer_list<std::string_view> keys) {
  // Keys in a parsed object are unique, so an equal count plus every key being listed means the
  // sets are the same: nothing missing and nothing extra.
  if (!object.is_object() || object.size() != keys.size()) return false;
  return std::ranges::all_of(object.items(), [&](const auto& item) {
    return std::ranges::find(keys, std::string_view(item.key())) != keys.end();
  });
}

// A parse that refuses a key given twice (the library keeps only the last).
std::optional<json> parse_strict(std::string_view text) {
  bool duplicate = false;
  // One set for each nesting level, so the same key may appear in an outer and an inner object.
  // {"a":{"a":1}} passes, while {"a":1,"a":2} fails on the second insert.
  std::vector<std::set<std::string>> open;  // the keys of each object being read
  auto callback = [&](int, json::parse_event_t event, json& parsed) {
    if (event == json::parse_event_t::object_start) open.emplace_back();
    if (event == json::parse_event_t::object_end && !open.empty()) open.pop_back();
    if (event == json::parse_event_t::key && (open.empty() || !open.back().insert(parsed.get<std::string>()).second))
      duplicate = true;
    return true;
  };
  // The last argument turns exceptions off; malformed text comes back as a discarded value
  // instead.
  json value = json::parse(text.begin(), text.end(), callback, false);
  if (value.is_discarded() || duplicate) return std::nullopt;
  return value;
}

}  // namespace

std::expected<std::optional<FileIdentity>, std::error_code> FileIdentity::of(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::unexpected(last_error());
  if (!S_ISREG(info.st_mode)) return std::optional<FileIdentity>();
  // The change time is part of the identity because it moves even when a writer puts the
  // modification time back. A rename can move it too, so the identity has to be taken after
  // publishing, not from the staging file.
  return std::optional<FileIdentity>(
      FileIdentity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino),
                   static_cast<std::uint64_t>(info.st_size), static_cast<std::int64_t>(info.st_mtim.tv_sec),
                   static_cast<std::int64_t>(info.st_mtim.tv_nsec), static_cast<std::int64_t>(info.st_ctim.tv_sec),
                   static_cast<std::int64_t>(info.st_ctim.tv_nsec)});
}

ordered_json FileIdentity::to_json() const {
  ordered_json out;
  out["device"] = device;
  out["inode"] = inode;
  out["bytes"] = bytes;
  out["modifiedSeconds"] = modified_seconds;
  out["modifiedNanos"] = modified_nanos;
  out["changedSeconds"] = changed_seconds;
  out["changedNanos"] = changed_nanos;
  return out;
}

std::optional<FileIdentity> FileIdentity::from_json(const json& value) {
  if (!has_only_keys(
          value, {"device", "inode", "bytes", "modifiedSeconds", "modifiedNanos", "changedSeconds", "changedNanos"}))
    return std::nullopt;
  FileIdentity out;
  if (!read_field(value, "device", out.device) || !read_field(value, "inode", out.inode) ||
      !read_field(value, "bytes", out.bytes) || !read_field(value, "modifiedSeconds", out.modified_seconds) ||
      !read_field(value, "modifiedNanos", out.modified_nanos) ||
      !read_field(value, "changedSeconds", out.changed_seconds) ||
      !read_field(value, "changedNanos", out.changed_nanos))
    return std::nullopt;
  return out;
}

// The time is written in UTC and cut to the minute: 1741944600000 gives "2025-03-14 0930". Backups
// made within the same minute therefore share a base name, and attempt 2 or higher adds " (2)" and
// so on to tell them apart.
std::optional<std::string> backup_file_name(std::int64_t created_at_ms, int attempt) {
  if (created_at_ms < 0 || created_at_ms > kLastMillisecond) return std::nullopt;
  const std::time_t seconds = static_cast<std::time_t>(created_at_ms / 1000);
  std::tm utc{};
  if (::gmtime_r(&seconds, &utc) == nullptr) return std::nullopt;
  char date[32];
  if (std::strftime(date, sizeof date, "%Y-%m-%d %H%M", &utc) == 0) return std::nullopt;
  std::string name = std::string(kPrefix) + date;
  if (attempt > 1) name += " (" + std::to_string(attempt) + ")";
  return name + std::string(kSuffix);
}

bool is_managed_backup_name(std::string_view name) {
  if (!name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  // Keeps the unsigned subtraction below from wrapping round.
  if (name.size() < kPrefix.size() + kSuffix.size()) return false;
  const auto middle = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  if (middle.empty() || middle.size() > 40) return false;
  // These characters include no slash or dot, so a name that passes stays a single entry of the
  // folder it is joined to. prune_backups relies on this before it unlinks anything. Only the
  // characters are checked, not whether they form a real date.
  return std::ranges::all_of(
      middle, [](char c) { return (c >= '0' && c <= '9') || c == ' ' || c == '(' || c == ')' || c == '-'; });
}

std::expected<void, std::error_code> sync_file(int fd) {
  // A signal can interrupt fsync before it finishes, so that case is tried again; any other error
  // ends the loop.
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return std::unexpected(last_error());
  }
  return {};
}

std::expected<void, std::error_code> sync_directory(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  // The result already holds its error code, so the close that follows cannot disturb it.
  auto synced = sync_file(fd);
  ::close(fd);
  return synced;
}

std::expected<fs::path, BackupError> publish(const fs::path& staging, const fs::path& folder,
                                             std::int64_t created_at_ms, BackupControl control,
                                             const StepProbe& probe) {
  // The outcome of the removal is ignored so that the caller gets the error that stopped the
  // publication.
  const auto fail = [&](BackupError error) -> std::expected<fs::path, BackupError> {
    std::error_code ignored;
    fs::remove(staging, ignored);
    return std::unexpected(error);
  };
  // Tested once up front so that the loop can dereference the name: the attempt number changes
  // only the suffix, never whether a name exists.
  if (!backup_file_name(created_at_ms, 1)) return fail(BackupError::VerificationFailed);
  // Tries the plain name, then " (2)" up to " (100)". The rename itself claims the name, so two
  // processes publishing in the same minute cannot both take it. Cancellation is looked at before
  // each rename and not after, so a published file stays.
  for (int attempt = 1; attempt <= 100; ++attempt) {
    if (control.is_cancelled()) return fail(BackupError::Cancelled);
    const fs::path target = folder / *backup_file_name(created_at_ms, attempt);
    if (probe) probe("before-rename", control);
    if (rename_no_replace(staging, target) == 0) {
      if (probe) probe("after-rename", control);
      return target;
    }
    if (errno != EEXIST) return fail(BackupError::DestinationUnavailable);
  }
  return fail(BackupError::AlreadyExists);
}

std::expected<ManagedBackup, BackupError> ManagedBackup::capture(const fs::path& published, std::string id,
                                                                 std::int64_t created_at_ms) {
  const std::string name = published.filename().string();
  if (!is_managed_backup_name(name)) return std::unexpected(BackupError::DestinationUnavailable);
  auto identity = FileIdentity::of(published);
  if (!identity) return std::unexpected(BackupError::DestinationUnavailable);
  // The entry exists but is not a regular file, which is a different failure from not being able
  // to examine it.
  if (!*identity) return std::unexpected(BackupError::VerificationFailed);
  return ManagedBackup{std::move(id), created_at_ms, name, **identity};
}

std::string ManagedBackup::to_json_text() const {
  ordered_json out;
  out["id"] = id;
  out["createdAtMs"] = created_at_ms;
  out["filename"] = filename;
  out["file"] = file.to_json();
  return out.dump();
}

std::optional<ManagedBackup> ManagedBackup::parse(std::string_view text) {
  auto value = parse_strict(text);
  if (!value || !has_only_keys(*value, {"id", "createdAtMs", "filename", "file"})) return std::nullopt;
  // The object is const, where operator[] on an absent key is undefined behaviour; the key check
  // above has to come first.
  const auto& object = *value;
  if (!object["id"].is_string() || !object["filename"].is_string()) return std::nullopt;
  ManagedBackup out;
  out.id = object["id"].get<std::string>();
  const auto uuid = domain::Uuid::parse(out.id);
  // Only the exact spelling that to_string produces is accepted, so one id cannot appear under two
  // spellings and ids can be compared as plain text.
  if (out.id.size() != 36 || !uuid || uuid->to_string() != out.id) return std::nullopt;
  if (!read_field(object, "createdAtMs", out.created_at_ms)) return std::nullopt;
  out.filename = object["filename"].get<std::string>();
  if (!is_managed_backup_name(out.filename)) return std::nullopt;
  auto file = FileIdentity::from_json(object["file"]);
  if (!file) return std::nullopt;
  out.file = *file;
  return out;
}

std::expected<PrunedBackups, BackupError> prune_backups(const fs::path& destination,
                                                        const std::vector<ManagedBackup>& history,
                                                        BackupControl control) {
  if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);
  if (history.size() > kMaxHistory) return std::unexpected(BackupError::VerificationFailed);
  // The whole history is validated before the first deletion, so one bad name, a nil id or a
  // repeated id leaves the folder untouched.
  std::set<std::string> ids;
  for (const auto& entry : history) {
    const auto uuid = domain::Uuid::parse(entry.id);
    if (!is_managed_backup_name(entry.filename) || !uuid || uuid->is_nil() || !ids.insert(entry.id).second)
      return std::unexpected(BackupError::VerificationFailed);
  }
  control.set_stage(domain::backup::BackupStage::Pruning);
  std::vector<const ManagedBackup*> ordered;
  for (const auto& entry : history) ordered.push_back(&entry);
  // Newest first, with the id deciding between equal times, so the choice of which backups to keep
  // does not depend on the order of the history.
  std::ranges::sort(ordered, [](const ManagedBackup* a, const ManagedBackup* b) {
    if (a->created_at_ms != b->created_at_ms) return a->created_at_ms > b->created_at_ms;
    return a->id > b->id;
  });
  PrunedBackups out;
  std::size_t matching = 0;
  // A name can stand twice when its file was removed and a later backup took the name again: the
  // file matches at most one entry, the other is forgotten as changed, and a name counts once.
  std::set<std::string> matched_names;
  for (const ManagedBackup* entry : ordered) {
    // Stopping here leaves earlier deletions in place; a later run with the same history reports
    // those entries as missing.
    if (control.is_cancelled()) return std::unexpected(BackupError::Cancelled);
    const fs::path path = destination / entry->filename;
    auto identity = FileIdentity::of(path);
    if (!identity) {
      if (identity.error() == std::errc::no_such_file_or_directory) {
        out.missing.push_back(entry->id);
        continue;
      }
      return std::unexpected(BackupError::DestinationUnavailable);
    }
    // The order of the tests matters: a name is marked as taken only after the identity matched,
    // so a stale entry cannot use up the name of the entry that really owns the file.
    if (!*identity || !(**identity == entry->file) || !matched_names.insert(entry->filename).second) {
      out.changed.push_back(entry->id);
      continue;
    }
    // Only matching files count towards the limit. With 12 matches the ten newest are kept and the
    // 11th and 12th are unlinked; missing and changed entries take no place.
    if (++matching <= kKeptBackups) continue;
    if (::unlink(path.c_str()) != 0) return std::unexpected(BackupError::DestinationUnavailable);
    out.removed.push_back(entry->id);
  }
  if (!out.removed.empty() && !sync_directory(destination)) return std::unexpected(BackupError::DestinationUnavailable);
  return out;
}

}  // namespace talvorin::vault::backup
