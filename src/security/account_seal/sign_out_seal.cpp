/*
 * Keeps a marker file whose presence alone is the state, and syncs the folder entry so that
 * writing or removing it survives a crash. Both operations can be repeated: a marker already there
 * counts as written, and one already gone counts as cleared.
 */
#include "security/account_seal/sign_out_seal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace talvorin::security::account_seal {
namespace {

namespace fs = std::filesystem;

std::unexpected<WorkspaceError> failed() { return std::unexpected(SignOutSeal::unavailable()); }

}  // namespace

WorkspaceError SignOutSeal::unavailable() {
  return WorkspaceError::vault_locked(
      "Talvorin couldn't finish signing out. Check this computer's storage and try again.");
}

Status SignOutSeal::sync_directory(const fs::path& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return failed();
  const bool synced = ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!synced || !closed) return failed();
  return {};
}

// `lstat` does not follow a link, so a link or folder under the marker's name is an error, never
// "not pending".
Result<bool> SignOutSeal::pending() const {
  struct stat info {};
  const fs::path marker = directory_ / kMarkerName;
  if (::lstat(marker.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return failed();
  }
  if (S_ISREG(info.st_mode)) return true;
  return failed();
}

Status SignOutSeal::mark() const {
  // Folders this call creates: each one's parent must be synced for the entry to last.
  std::vector<fs::path> created;
  // Walks up to the first folder that exists. With only /a present, /a/b/c collects /a/b/c and
  // then /a/b; the reversed loop below creates /a/b first.
  for (fs::path walk = directory_;; walk = walk.parent_path()) {
    struct stat info {};
    if (::lstat(walk.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return failed();
      break;
    }
    if (errno != ENOENT) return failed();
    created.push_back(walk);
    if (walk == walk.parent_path() || walk.parent_path().empty()) return failed();
  }
  for (auto it = created.rbegin(); it != created.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return failed();
  }
  const fs::path marker = directory_ / kMarkerName;
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) {
    const bool synced = ::fsync(fd) == 0;
    const bool closed = ::close(fd) == 0;
    if (!synced || !closed) return failed();
  } else if (errno == EEXIST) {
    // An earlier mark is accepted only if it is a regular file, and it is still synced below,
    // since the earlier call may have stopped before its own sync.
    auto present = pending();
    if (!present) return std::unexpected(present.error());
    if (!*present) return failed();
  } else {
    return failed();
  }
  TRY_VOID(sync_directory(directory_));
  for (const fs::path& folder : created) TRY_VOID(sync_directory(folder.parent_path()));
  return {};
}

Status SignOutSeal::clear() const {
  const bool present = TRY(pending());
  if (!present) return {};
  const fs::path marker = directory_ / kMarkerName;
  if (::unlink(marker.c_str()) != 0) {
    if (errno == ENOENT) return {};
    return failed();
  }
  return sync_directory(directory_);
}

}  // namespace talvorin::security::account_seal
