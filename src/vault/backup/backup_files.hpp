// The files of a backup destination: the identity the program remembers of a file it wrote,
// the names of published backups, publication (an exclusive rename, never over an existing
// file), folder syncs, the history record of a published backup and the pruning that keeps
// the ten newest backups that are still exactly as written.
// Stateless; every call blocks on the file system.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/backup/backup.hpp"

namespace talvorin::vault::backup {

using domain::backup::BackupControl;
using domain::backup::BackupError;

inline constexpr std::size_t kKeptBackups = 10;
inline constexpr std::size_t kMaxHistory = 10000;

struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t bytes = 0;
  std::int64_t modified_seconds = 0;
  std::int64_t modified_nanos = 0;
  std::int64_t changed_seconds = 0;
  std::int64_t changed_nanos = 0;

  // Of a regular file, without following a final link; none for anything else, the error
  // when the entry cannot be examined.
  static std::expected<std::optional<FileIdentity>, std::error_code> of(const std::filesystem::path& path);
  nlohmann::ordered_json to_json() const;
  static std::optional<FileIdentity> from_json(const nlohmann::json& value);
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// "Talvorin backup 2025-03-14 0930 (2).talvorinbackup"; none when the time is out of range.
std::optional<std::string> backup_file_name(std::int64_t created_at_ms, int attempt);
bool is_managed_backup_name(std::string_view name);

// The full flush of a folder's entries.
std::expected<void, std::error_code> sync_directory(const std::filesystem::path& folder);
// The full flush of an open file's data.
std::expected<void, std::error_code> sync_file(int fd);

// Told the name of each step of a backup's file work as it is reached; tests end the process
// there to prove what a crash at that point leaves behind. Empty in the application.
using StepProbe = std::function<void(std::string_view step, const BackupControl& control)>;

// Moves the staging file to the first free published name of its minute; the staging file is
// removed on every failure.
std::expected<std::filesystem::path, BackupError> publish(const std::filesystem::path& staging,
                                                          const std::filesystem::path& folder,
                                                          std::int64_t created_at_ms, BackupControl control,
                                                          const StepProbe& probe = {});

struct ManagedBackup {
  std::string id;
  std::int64_t created_at_ms = 0;
  std::string filename;
  FileIdentity file;

  static std::expected<ManagedBackup, BackupError> capture(const std::filesystem::path& published, std::string id,
                                                           std::int64_t created_at_ms);
  std::string to_json_text() const;
  static std::optional<ManagedBackup> parse(std::string_view text);
};

struct PrunedBackups {
  std::vector<std::string> removed;
  std::vector<std::string> missing;
  std::vector<std::string> changed;
};

std::expected<PrunedBackups, BackupError> prune_backups(const std::filesystem::path& destination,
                                                        const std::vector<ManagedBackup>& history,
                                                        BackupControl control);

}  // namespace talvorin::vault::backup
