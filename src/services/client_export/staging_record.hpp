// The staging folder of a client records export, and the private record that outlives a run
// cut short. Before an export puts anything in the chosen folder it writes, in a folder of the
// application's own, where its staging folder will be (the chosen folder and the staging name),
// and flushes that record; only then is the staging folder created. The record goes once the
// staging folder is gone (published or removed). A run killed in between leaves the record, and
// the next run's `clear_unfinished_exports` removes the staging folder it names: only a directory
// named like ours and owned by this user, its contents removed without following any link. The
// chosen folder's content alone is never trusted: a folder the record does not name stays.
//
// No shared state beyond the files; blocking: call from a blocking thread. One export at a time
// per records folder (the command admits one).
#pragma once

#include <filesystem>
#include <string_view>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::services::client_export {

inline constexpr std::string_view kStagingPrefix = ".talvorin-records-";

// ".talvorin-records-" and six ASCII letters or digits.
bool is_staging_name(std::string_view name);

class StagingFolder {
 public:
  // Records (in `records`, when not empty) and then creates a new staging folder (mode 0700) in
  // `destination`, which must be canonical.
  static Result<StagingFolder> create(const std::filesystem::path& records, const std::filesystem::path& destination);
  StagingFolder(StagingFolder&& other) noexcept;
  StagingFolder& operator=(StagingFolder&&) = delete;
  // Removes the staging folder when it is still there, then its record.
  ~StagingFolder();
  const std::filesystem::path& path() const { return path_; }

 private:
  StagingFolder(std::filesystem::path path, std::filesystem::path record)
      : path_(std::move(path)), record_(std::move(record)) {}
  std::filesystem::path path_;
  std::filesystem::path record_;
};

// Removes every staging folder the records in `records` name, then those records; true when a
// folder was removed. A record whose chosen folder cannot be opened now is kept for the next run.
Result<bool> clear_unfinished_exports(const std::filesystem::path& records);

// Removes the directory `name` in the open folder `parent` and everything below it, never
// following a symbolic link; false when anything stayed.
bool remove_tree_at(int parent, const char* name);

}  // namespace talvorin::services::client_export
