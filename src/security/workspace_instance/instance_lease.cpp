/*
 * Takes a non-blocking exclusive flock on a file in the folder and keeps its descriptor as the
 * lease. The file is opened, checked and only then locked, and the descriptor passes from
 * FileGuard to InstanceLease at the very end, so each has one owner at a time.
 */
#include "security/workspace_instance/instance_lease.hpp"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace talvorin::security::workspace_instance {
namespace {

// Closes the descriptor on every early return.
class FileGuard {
 public:
  explicit FileGuard(int fd) : fd_(fd) {}
  ~FileGuard() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Leaves -1 behind, so the guard's destructor no longer closes the descriptor.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

int open_lock_file(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0 || errno != EEXIST) return fd;
  // Never follow a link planted at the lock's path; the checks below refuse it anyway.
  return ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
}

// Group or other permission bits, a second hard link, or a path that now names another inode each
// refuse the file. Mode 0640 fails, for example, because 0640 & 077 is 040.
bool is_trustworthy(const struct stat& opened, const struct stat& at_path) {
  return S_ISREG(opened.st_mode) && (opened.st_mode & 077) == 0 && opened.st_nlink == 1 && S_ISREG(at_path.st_mode) &&
         opened.st_dev == at_path.st_dev && opened.st_ino == at_path.st_ino;
}

}  // namespace

std::expected<InstanceLease, LeaseError> InstanceLease::acquire(const std::filesystem::path& folder) {
  const std::filesystem::path path = folder / kLockFileName;
  FileGuard file(open_lock_file(path));
  if (file.get() < 0) return std::unexpected(LeaseError::Unavailable);

  struct stat opened {};
  struct stat at_path {};
  if (::fstat(file.get(), &opened) != 0 || ::lstat(path.c_str(), &at_path) != 0) {
    return std::unexpected(LeaseError::Unavailable);
  }
  if (!is_trustworthy(opened, at_path)) return std::unexpected(LeaseError::Unavailable);

  // LOCK_NB makes a held lock return at once with EWOULDBLOCK, reported as Busy.
  if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
    return std::unexpected(errno == EWOULDBLOCK ? LeaseError::Busy : LeaseError::Unavailable);
  }
  return InstanceLease(file.release());
}

InstanceLease::InstanceLease(InstanceLease&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

InstanceLease& InstanceLease::operator=(InstanceLease&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

InstanceLease::~InstanceLease() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace talvorin::security::workspace_instance
