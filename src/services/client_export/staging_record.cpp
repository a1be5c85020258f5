/*
 * Creates the staging folder of an export and cleans up after runs that did not finish. A record
 * naming the destination is written and flushed before the folder is made, and both names carry
 * the same random suffix, so a later run can work out the folder from the record alone. The
 * destructor and the later clean-up share one recursive removal that works relative to open
 * folders and does not follow links. A record is dropped only when nothing is left for it to point
 * to; when that cannot be settled, it stays for another run.
 */
#include "services/client_export/staging_record.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

namespace talvorin::services::client_export {
namespace {

namespace fs = std::filesystem;

// The record "export-a1B2c3" belongs to the staging folder ".talvorin-records-a1B2c3". Changing
// the prefix or the suffix length would leave existing records unrecognised.
constexpr std::string_view kRecordPrefix = "export-";
constexpr std::size_t kSuffixLength = 6;
constexpr int kNameAttempts = 16;
constexpr std::size_t kMaxRecordBytes = 8192;
// Bounds the recursion and the number of open folders, since each level keeps its descriptor open
// while it removes its children.
constexpr int kMaxDepth = 64;

WorkspaceError staging_failed() {
  return WorkspaceError::internal(
      "The client records could not be exported. Choose an available folder and try again.");
}

bool is_suffix(std::string_view text) {
  if (text.size() != kSuffixLength) return false;
  for (const char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

// Returns an empty string when the system gives no random bytes, which create treats as a failure.
// The alphabet has 62 characters once its closing NUL is left out, so byte 63 gives index 1, "b".
std::string random_suffix() {
  static constexpr char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[kSuffixLength];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    const auto n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return {};
    got += static_cast<std::size_t>(n);
  }
  std::string out;
  for (const unsigned char b : bytes) out += kAlphabet[b % (sizeof kAlphabet - 1)];
  return out;
}

bool flush_folder(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool synced = ::fsync(fd) == 0;
  // close comes first in the expression so that the descriptor is released even when fsync failed.
  return ::close(fd) == 0 && synced;
}

// The record, written whole and flushed before the staging folder exists; its final newline
// tells a whole record from one cut while it was written.
bool write_record(const fs::path& record, const fs::path& destination) {
  // O_EXCL makes an existing record of the same name fail with EEXIST; create reads that errno and
  // tries another suffix.
  const int fd = ::open(record.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string text = destination.string() + "\n";
  std::size_t done = 0;
  bool ok = true;
  while (ok && done < text.size()) {
    const auto n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  ok = ::close(fd) == 0 && ok;
  // Flushing the file does not make its directory entry durable, so the folder that holds the
  // record is flushed as well.
  ok = ok && flush_folder(record.parent_path());
  if (!ok) ::unlink(record.c_str());
  return ok;
}

// Gives nothing for a record that cannot be read, exceeds kMaxRecordBytes or lacks the final
// newline. Only that last newline is removed, so a path that itself contains newlines comes back
// whole.
std::optional<std::string> read_record(const fs::path& record) {
  const int fd = ::open(record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const auto n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || text.size() + static_cast<std::size_t>(n) > kMaxRecordBytes) {
      // End of file (n is 0) keeps the text; a read error or an oversized record discards it.
      if (n != 0) text.clear();
      break;
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.pop_back();
  return text;
}

// Removes what it can and goes on after a failed child, so false means that something stayed, not
// that nothing was removed. The top folder is depth 0, and a folder deeper than kMaxDepth is left
// in place, which makes its parents fail too.
bool remove_tree(int parent, const char* name, int depth) {
  if (depth > kMaxDepth) return false;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  // From here the stream owns fd: closedir closes it, and a separate close is needed only when
  // fdopendir fails.
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return false;
  }
  // The names are gathered before anything is deleted, because removing entries while readdir is
  // running can change what it returns.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view entry_name = entry->d_name;
    if (entry_name != "." && entry_name != "..") names.emplace_back(entry_name);
  }
  bool removed = true;
  for (const auto& child : names) {
    struct stat info {};
    if (::fstatat(fd, child.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
      removed = false;
      continue;
    }
    // A link is removed as the link it is, never followed.
    if (S_ISDIR(info.st_mode))
      removed = remove_tree(fd, child.c_str(), depth + 1) && removed;
    else if (::unlinkat(fd, child.c_str(), 0) != 0)
      removed = false;
  }
  ::closedir(dir);
  return ::unlinkat(parent, name, AT_REMOVEDIR) == 0 && removed;
}

// Nothing and Removed both let the caller drop the record; KeepRecord leaves it for the next run.
enum class Cleared { Nothing, Removed, KeepRecord };

// The recorded folder, opened without following a link anywhere on its path (it was canonical
// when recorded); where the kernel cannot promise that, at least not at its last component.
int open_recorded_folder(const fs::path& destination) {
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = ::syscall(SYS_openat2, AT_FDCWD, destination.c_str(), &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  return ::open(destination.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

Cleared clear_one(const fs::path& destination, const std::string& name) {
  const int folder = open_recorded_folder(destination);
  if (folder < 0) {
    // Not a folder any more: nothing of ours can be in it. Otherwise (a drive not mounted, no
    // access now) the next run looks again.
    return errno == ENOTDIR || errno == ELOOP ? Cleared::Nothing : Cleared::KeepRecord;
  }
  Cleared result = Cleared::Nothing;
  struct stat info {};
  if (::fstatat(folder, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a directory of this user's: a link or another's folder of that name is not ours.
    if (S_ISDIR(info.st_mode) && info.st_uid == ::geteuid())
      result = remove_tree(folder, name.c_str(), 0) ? Cleared::Removed : Cleared::KeepRecord;
    // Flushed before the caller unlinks the record, so that a crash is less likely to bring the
    // folder back with no record naming it.
    if (result == Cleared::Removed) (void)::fsync(folder);
  } else if (errno != ENOENT) {
    // Only ENOENT shows that the folder is gone. After any other error it may still be there, so
    // the record has to stay.
    result = Cleared::KeepRecord;
  }
  ::close(folder);
  return result;
}

}  // namespace

bool is_staging_name(std::string_view name) {
  return name.starts_with(kStagingPrefix) && is_suffix(name.substr(kStagingPrefix.size()));
}

bool remove_tree_at(int parent, const char* name) { return remove_tree(parent, name, 0); }

// With an empty records path no record is written, and a run cut short then leaves nothing for
// clear_unfinished_exports to find. The chmod also covers a records folder that already existed
// with wider permissions.
Result<StagingFolder> StagingFolder::create(const fs::path& records, const fs::path& destination) {
  if (!records.empty()) {
    std::error_code made;
    fs::create_directories(records, made);
    if (made || ::chmod(records.c_str(), 0700) != 0) return std::unexpected(staging_failed());
  }
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    const auto suffix = random_suffix();
    if (suffix.empty()) return std::unexpected(staging_failed());
    const fs::path staging = destination / (std::string(kStagingPrefix) + suffix);
    fs::path record;
    if (!records.empty()) {
      record = records / (std::string(kRecordPrefix) + suffix);
      if (!write_record(record, destination)) {
        if (errno == EEXIST) continue;
        return std::unexpected(staging_failed());
      }
    }
    if (::mkdir(staging.c_str(), 0700) == 0) return StagingFolder(staging, record);
    // errno is saved first because unlink may overwrite it. If the staging name is taken, the
    // record just written is withdrawn and a new suffix is tried, up to kNameAttempts in all.
    const int error = errno;
    if (!record.empty()) ::unlink(record.c_str());
    if (error != EEXIST) return std::unexpected(staging_failed());
  }
  return std::unexpected(staging_failed());
}

// Emptying the source matters: its destructor would otherwise delete the folder and record that
// now belong to the new object.
StagingFolder::StagingFolder(StagingFolder&& other) noexcept
    : path_(std::exchange(other.path_, {})), record_(std::exchange(other.record_, {})) {}

// A published folder has moved away from its staging name, so removal fails, the name is not found
// and only the record is unlinked. If the folder is still there after a failed removal, or its
// parent cannot be opened, the record stays for clear_unfinished_exports.
StagingFolder::~StagingFolder() {
  if (!path_.empty()) {
    const int folder = ::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder >= 0) {
      const auto name = path_.filename().string();
      if (remove_tree(folder, name.c_str(), 0) || ::faccessat(folder, name.c_str(), F_OK, AT_SYMLINK_NOFOLLOW) != 0)
        if (!record_.empty()) ::unlink(record_.c_str());
      ::close(folder);
    }
  } else if (!record_.empty()) {
    ::unlink(record_.c_str());
  }
}

Result<bool> clear_unfinished_exports(const fs::path& records) {
  std::error_code error;
  if (!fs::exists(fs::symlink_status(records, error))) return false;
  bool removed = false;
  // The paths are collected before the loop that unlinks records, so the directory is not changed
  // while it is being iterated.
  std::vector<fs::path> found;
  for (auto it = fs::directory_iterator(records, error); !error && it != fs::directory_iterator(); it.increment(error))
    found.push_back(it->path());
  if (error) return std::unexpected(WorkspaceError::internal("The unfinished client exports could not be checked."));
  for (const auto& record : found) {
    const auto file = record.filename().string();
    if (!file.starts_with(kRecordPrefix) || !is_suffix(std::string_view(file).substr(kRecordPrefix.size()))) continue;
    const auto destination = read_record(record);
    // A record cut short keeps this value and is simply unlinked: its staging folder was never
    // made, because create calls mkdir only after the record is complete and flushed.
    Cleared cleared = Cleared::Nothing;
    if (destination && fs::path(*destination).is_absolute())
      cleared = clear_one(*destination, std::string(kStagingPrefix) + file.substr(kRecordPrefix.size()));
    if (cleared == Cleared::KeepRecord) continue;
    removed = removed || cleared == Cleared::Removed;
    ::unlink(record.c_str());
  }
  (void)flush_folder(records);
  return removed;
}

}  // namespace talvorin::services::client_export
