/*
 * Writes a file into a folder the caller names, staged through a temporary file or directly in
 * place. The writers resolve the folder once, open it, and do the later naming relative to that
 * descriptor. A staged write goes from create_temp to the caller's producer, then fsync, a checked
 * close, the rename and an fsync of the folder. That order matters: a rename that reached the disk
 * before the content could leave an empty or partial file under the final name after a crash. The
 * in-place writer has no rename to rely on, so it inspects the opened file before it truncates
 * anything.
 */
#include "services/chosen_file/private_file.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <string>
#include <utility>

namespace talvorin::services::chosen_file {
namespace {

// remove_staging_leftovers recognises files by this prefix plus six alphanumerics, so after a
// change here it no longer finds leftovers named the old way.
constexpr std::string_view kTempPrefix = ".talvorin-export-";
constexpr int kNameAttempts = 64;
constexpr int kNewNameCandidates = 100;

// The default argument reads errno at the moment of each call, so a bare os_error() must come
// straight after the failed call. Where a clean-up runs in between, the value is saved first and
// passed in.
std::unexpected<std::error_code> os_error(int value = errno) {
  return std::unexpected(std::error_code(value, std::generic_category()));
}

// Owns one descriptor, with -1 meaning none. Moving leaves -1 behind, so the same number is not
// closed twice; a second close could hit a descriptor opened since.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(Fd&& other) noexcept {
    // Without this test a self-move would close the descriptor and then keep its number.
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // A close that fails may have lost written data.
  bool close_checked() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

std::expected<std::string, std::error_code> random_suffix() {
  static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::array<unsigned char, 6> bytes{};
  // A short count is refused too: the bytes not filled are still zero and would all turn into 'a'.
  if (::getrandom(bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return os_error(EIO);
  // Byte 200 gives 200 % 62 = 14, the letter 'o'.
  std::string suffix;
  // The slight skew toward the first characters does not matter: the name is created exclusively.
  for (unsigned char b : bytes) suffix.push_back(kAlphabet[b % kAlphabet.size()]);
  return suffix;
}

struct TempFile {
  Fd fd;
  std::string name;
};

// Only a name that is already taken leads to another attempt; any other error, such as a folder
// without write permission, ends the search at once.
std::expected<TempFile, std::error_code> create_temp(int folder) {
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    auto suffix = random_suffix();
    if (!suffix) return std::unexpected(suffix.error());
    std::string name = std::string(kTempPrefix) + *suffix;
    // O_EXCL together with O_CREAT refuses any existing entry, a symbolic link included, so the
    // descriptor belongs to a file made by this call.
    Fd fd(::openat(folder, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd.get() >= 0) {
      // The umask can only take bits away; this makes the mode exact.
      if (::fchmod(fd.get(), 0600) != 0) {
        // Saved because unlinkat may overwrite errno.
        const int error = errno;
        ::unlinkat(folder, name.c_str(), 0);
        return os_error(error);
      }
      return TempFile{std::move(fd), std::move(name)};
    }
    if (errno != EEXIST) return os_error();
  }
  return os_error(EEXIST);
}

// Leaves errno as the last fsync set it, for the caller to read.
int full_sync(int fd) {
  int done;
  do {
    done = ::fsync(fd);
  } while (done != 0 && errno == EINTR);
  return done;
}

// Moves the temporary file onto `name` unless that name is taken. File systems without an
// exclusive rename get a hard link, which never replaces either, and the temporary name goes.
int publish_without_replacing(int folder, const std::string& temp, const std::string& name) {
  if (::renameat2(folder, temp.c_str(), folder, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  // EINVAL can mean that the file system lacks RENAME_NOREPLACE, ENOSYS that the kernel lacks the
  // call. Other errors, EEXIST among them, go back as a plain errno number.
  if (errno != EINVAL && errno != ENOSYS) return errno;
  if (::linkat(folder, temp.c_str(), folder, name.c_str(), 0) != 0) return errno;
  ::unlinkat(folder, temp.c_str(), 0);
  return 0;
}

// For "notes", ".txt" and 1 this gives "notes.txt"; for 3 it gives "notes (3).txt".
std::string candidate_name(std::string_view stem, std::string_view extension, int n) {
  std::string name(stem);
  if (n > 1) name += " (" + std::to_string(n) + ")";
  return name + std::string(extension);
}

class ProducerCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "talvorin.chosen_file"; }
  std::string message(int value) const override {
    switch (static_cast<ProducerError>(value)) {
      case ProducerError::ExportData:
        return "The export data could not be written.";
      case ProducerError::ActivityLog:
        return "The activity log stream could not be completed.";
    }
    return "The file could not be written.";
  }
};

}  // namespace

const std::error_category& producer_category() {
  // Error categories compare by address, so codes are equal only if they all refer to this one
  // object.
  static const ProducerCategory category;
  return category;
}

std::error_code make_error_code(ProducerError error) { return {static_cast<int>(error), producer_category()}; }

FileStatus write_all(int fd, std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // The kernel may take fewer bytes than offered: of 10 with 4 taken, the next round offers the
    // last 6. An empty span makes no call and succeeds.
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

FileStatus write_private_file_with(const std::filesystem::path& path, const Producer& produce) {
  if (!path.is_absolute() || !path.has_filename() || !path.has_parent_path()) return os_error(EINVAL);
  const std::filesystem::path name = path.filename();
  // filename() returns these two unchanged, as for "/a/..", and they name folders.
  if (name == "." || name == "..") return os_error(EINVAL);
  std::error_code resolved;
  const auto folder_path = std::filesystem::canonical(path.parent_path(), resolved);
  if (resolved) return std::unexpected(resolved);
  Fd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return os_error();

  auto temp = create_temp(folder.get());
  if (!temp) return std::unexpected(temp.error());
  // The error is built from errno before this runs, so the unlink cannot change what is reported.
  const auto discard = [&](std::error_code error) {
    ::unlinkat(folder.get(), temp->name.c_str(), 0);
    return std::unexpected(error);
  };
  if (auto written = produce(temp->fd.get()); !written) return discard(written.error());
  if (full_sync(temp->fd.get()) != 0) return discard(std::error_code(errno, std::generic_category()));
  // close_checked sets the member to -1 first, so the destructor does not close again even if this
  // close failed.
  if (!temp->fd.close_checked()) return discard(std::error_code(errno, std::generic_category()));
  if (::renameat(folder.get(), temp->name.c_str(), folder.get(), name.c_str()) != 0) {
    return discard(std::error_code(errno, std::generic_category()));
  }
  // The temporary name is gone after the rename, hence a plain return without discard.
  if (full_sync(folder.get()) != 0) return os_error();
  return {};
}

FileStatus write_private_file_without_staging(const std::filesystem::path& path, std::span<const std::uint8_t> bytes) {
  if (!path.is_absolute() || !path.has_filename() || !path.has_parent_path()) return os_error(EINVAL);
  const std::filesystem::path name = path.filename();
  if (name == "." || name == "..") return os_error(EINVAL);
  std::error_code resolved;
  const auto folder_path = std::filesystem::canonical(path.parent_path(), resolved);
  if (resolved) return std::unexpected(resolved);
  Fd folder(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return os_error();
  // The folder is resolved, so only the name itself could be a link, and that is refused. Not
  // truncated at open: nothing is lost before the file proved to be the clinician's own one. A
  // named pipe at the name must not hang the open.
  constexpr int kOpen = O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  bool created = true;
  // Trying an exclusive create first is what tells a new file from an existing one, and so whether
  // fail may delete it.
  Fd file(::openat(folder.get(), name.c_str(), kOpen | O_CREAT | O_EXCL, 0600));
  if (file.get() < 0 && errno == EEXIST) {
    created = false;
    // The Fd assigned to holds -1, so nothing is closed and errno from this open reaches the check
    // below.
    file = Fd(::openat(folder.get(), name.c_str(), kOpen));
  }
  if (file.get() < 0) return os_error();
  // A file this call made goes again when it could not be completed; an existing one stays as
  // far as it was written.
  const auto fail = [&](int error) {
    if (created) ::unlinkat(folder.get(), name.c_str(), 0);
    return os_error(error);
  };
  struct stat info {};
  if (::fstat(file.get(), &info) != 0) return fail(errno);
  // With a second hard link, writing here would also change the file under its other name.
  if (!S_ISREG(info.st_mode) || info.st_nlink != 1) return fail(EINVAL);
  if (::fchmod(file.get(), 0600) != 0) return fail(errno);
  // Some file systems accept a chmod without applying it, so the mode is read back.
  if (::fstat(file.get(), &info) != 0) return fail(errno);
  if ((info.st_mode & 07777) != 0600) return fail(EACCES);
  const int flags = ::fcntl(file.get(), F_GETFL);
  if (flags < 0 || ::fcntl(file.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return fail(errno);
  // Up to this point an existing file keeps its content; the checks above must therefore stay
  // ahead of it.
  if (::ftruncate(file.get(), 0) != 0) return fail(errno);
  if (auto written = write_all(file.get(), bytes); !written) return fail(written.error().value());
  if (full_sync(file.get()) != 0) return fail(errno);
  if (!file.close_checked()) return fail(errno);
  if (full_sync(folder.get()) != 0) return os_error();
  return {};
}

std::expected<std::filesystem::path, std::error_code> write_new_private_file_with(const std::filesystem::path& folder,
                                                                                  std::string_view stem,
                                                                                  std::string_view extension,
                                                                                  const Producer& produce) {
  const std::string first = candidate_name(stem, extension, 1);
  // The first candidate stands for all of them, as " (n)" adds neither a slash nor a leading dot.
  // Testing the stem for emptiness first also keeps front() off an empty string.
  if (!folder.is_absolute() || stem.empty() || first.find('/') != std::string::npos || first.front() == '.') {
    return os_error(EINVAL);
  }
  std::error_code resolved;
  const auto folder_path = std::filesystem::canonical(folder, resolved);
  if (resolved) return std::unexpected(resolved);
  Fd dir(::open(folder_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir.get() < 0) return os_error();

  auto temp = create_temp(dir.get());
  if (!temp) return std::unexpected(temp.error());
  const auto discard = [&](std::error_code error) {
    ::unlinkat(dir.get(), temp->name.c_str(), 0);
    return std::unexpected(error);
  };
  if (auto written = produce(temp->fd.get()); !written) return discard(written.error());
  if (full_sync(temp->fd.get()) != 0) return discard(std::error_code(errno, std::generic_category()));
  if (!temp->fd.close_checked()) return discard(std::error_code(errno, std::generic_category()));
  // The content is written once; only the name changes from round to round.
  for (int n = 1; n <= kNewNameCandidates; ++n) {
    const std::string name = candidate_name(stem, extension, n);
    const int failed = publish_without_replacing(dir.get(), temp->name, name);
    if (failed == EEXIST) continue;
    if (failed != 0) return discard(std::error_code(failed, std::generic_category()));
    if (full_sync(dir.get()) != 0) return os_error();
    return folder_path / name;
  }
  return discard(std::error_code(EEXIST, std::generic_category()));
}

std::size_t remove_staging_leftovers(const std::filesystem::path& folder) {
  std::size_t removed = 0;
  std::error_code error;
  // An error while opening or stepping ends the scan, so a missing folder gives 0.
  for (std::filesystem::directory_iterator it(folder, error), last; !error && it != last; it.increment(error)) {
    const std::string name = it->path().filename().string();
    // Without the min, substr would throw for a name shorter than the prefix.
    const std::string_view suffix = std::string_view(name).substr(std::min(name.size(), kTempPrefix.size()));
    const bool staged = name.starts_with(kTempPrefix) && suffix.size() == 6 &&
                        std::ranges::all_of(suffix, [](unsigned char c) { return std::isalnum(c) != 0; });
    std::error_code kind;
    // symlink_status looks at the entry itself, so a link with a matching name stays. A file that
    // cannot be unlinked is not counted.
    if (staged && it->symlink_status(kind).type() == std::filesystem::file_type::regular &&
        ::unlink(it->path().c_str()) == 0) {
      ++removed;
    }
  }
  return removed;
}

}  // namespace talvorin::services::chosen_file
