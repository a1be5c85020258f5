/*
 * Starts a child program with posix_spawn and keeps its pid, two pipe ends and exit status in one
 * movable handle. spawn builds the pipes, descriptor actions, attributes, arguments and
 * environment, then hands the parent's ends to the handle. Every wait goes through the cached
 * status_, because the kernel gives out an exit status once and may reuse the pid afterwards. So
 * kill and reset send a signal only while status_ is empty. write_all and read_exact move whole
 * buffers over such pipes.
 */
#include "platform/process/child_process.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace talvorin::platform::process {
namespace {

// Later spawns leave the SIGPIPE disposition alone, even if the program has changed it since.
void ignore_sigpipe_once() {
  static std::once_flag once;
  std::call_once(once, [] { std::signal(SIGPIPE, SIG_IGN); });
}

// Setting -1 makes a second close harmless; otherwise it could hit a descriptor number already
// reused elsewhere.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

std::string errno_text(const char* what, int code) { return std::string(what) + ": " + std::strerror(code); }

std::vector<std::string> child_environment(const SpawnOptions& options) {
  std::vector<std::string> entries;
  auto overridden = [&](std::string_view entry) {
    for (const auto& [name, value] : options.environment) {
      // The '=' must follow the name directly: an override of LANG drops "LANG=C" but keeps
      // "LANGUAGE=en", whose character at index 4 is 'U'.
      if (entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=') return true;
    }
    return false;
  };
  if (options.env_mode == EnvMode::Inherit) {
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
      if (!overridden(*entry)) entries.emplace_back(*entry);
    }
  }
  for (const auto& [name, value] : options.environment) entries.push_back(name + "=" + value);
  return entries;
}

// The result borrows each string's buffer, so `strings` must outlive it and stay unchanged. The
// closing null ends the list for posix_spawn.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> result;
  result.reserve(strings.size() + 1);
  for (auto& text : strings) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

// Exit code 3 gives {true, 3, 0}; death by SIGKILL gives {false, -1, 9}.
ExitStatus decode(int raw) {
  if (WIFEXITED(raw)) return {.exited = true, .code = WEXITSTATUS(raw), .signal = 0};
  return {.exited = false, .code = -1, .signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0};
}

// Owns the spawn attribute objects for one call.
struct SpawnSetup {
  posix_spawn_file_actions_t actions{};
  posix_spawnattr_t attributes{};
  // Set only after a successful init, so an early return from prepare never destroys an object
  // that was not initialised.
  bool actions_ready = false;
  bool attributes_ready = false;
  ~SpawnSetup() {
    if (actions_ready) posix_spawn_file_actions_destroy(&actions);
    if (attributes_ready) posix_spawnattr_destroy(&attributes);
  }
};

// Returns 0 or an error number; the posix_spawn family reports errors by return value, not through
// errno. The file actions run in the child in the order they are added.
int prepare(SpawnSetup& setup, int stdin_read, int stdout_write, const SpawnOptions& options) {
  if (int code = posix_spawn_file_actions_init(&setup.actions); code != 0) return code;
  setup.actions_ready = true;
  if (int code = posix_spawnattr_init(&setup.attributes); code != 0) return code;
  setup.attributes_ready = true;
  int code = posix_spawn_file_actions_adddup2(&setup.actions, stdin_read, STDIN_FILENO);
  if (code == 0) code = posix_spawn_file_actions_adddup2(&setup.actions, stdout_write, STDOUT_FILENO);
  if (code == 0 && options.stderr_to_null) {
    code = posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  // Must come after the dup2 actions: it closes everything from 3 up, the original pipe ends
  // included.
  if (code == 0) code = posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);
  if (code == 0 && options.working_directory) {
    code = posix_spawn_file_actions_addchdir_np(&setup.actions, options.working_directory->c_str());
  }
  if (code != 0) return code;
  // The child must not inherit our ignored SIGPIPE or blocked signals.
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  code = posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
  if (code == 0) code = posix_spawnattr_setsigmask(&setup.attributes, &none);
  // Group 0 means a new group whose id is the child's own pid.
  if (code == 0) code = posix_spawnattr_setpgroup(&setup.attributes, 0);
  if (code == 0) {
    // An attribute set above takes effect only if its flag is given here.
    code = posix_spawnattr_setflags(&setup.attributes,
                                    POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP);
  }
  return code;
}

}  // namespace

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnOptions& options) {
  ignore_sigpipe_once();
  int input[2];
  int output[2];
  // O_CLOEXEC keeps these ends out of programs started at the same time by other threads. A stray
  // copy of the write end would stop this child from ever seeing end of input.
  if (::pipe2(input, O_CLOEXEC) != 0) return std::unexpected(errno_text("pipe", errno));
  if (::pipe2(output, O_CLOEXEC) != 0) {
    // Saved first, since the closes below may overwrite errno.
    const int code = errno;
    ::close(input[0]);
    ::close(input[1]);
    return std::unexpected(errno_text("pipe", code));
  }
  SpawnSetup setup;
  int code = prepare(setup, input[0], output[1], options);
  pid_t pid = -1;
  // The child changes folder before it executes the program, so a relative path is made
  // absolute here, where it was meant.
  std::error_code absolute_error;
  const std::filesystem::path program =
      options.working_directory ? std::filesystem::absolute(options.program, absolute_error) : options.program;
  if (code == 0 && absolute_error) code = absolute_error.value();
  if (code == 0) {
    std::vector<std::string> arguments;
    // The child sees the program as the caller wrote it, while the absolute path is used only to
    // find the file.
    arguments.push_back(options.program.string());
    arguments.insert(arguments.end(), options.args.begin(), options.args.end());
    std::vector<std::string> environment = child_environment(options);
    auto argv = pointers(arguments);
    auto envp = pointers(environment);
    // There is no PATH search: a bare name means a file in the current directory.
    code = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
  }
  ::close(input[0]);
  ::close(output[1]);
  // The child's ends are closed by now on success and failure alike. Had we kept the write end of
  // its output, our reads would never reach end of file.
  if (code != 0) {
    ::close(input[1]);
    ::close(output[0]);
    return std::unexpected(errno_text("spawn", code));
  }
  return ChildProcess(pid, input[1], output[0]);
}

// The source is left with pid -1 and no descriptors, so its destructor does nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      stdin_fd_(std::exchange(other.stdin_fd_, -1)),
      stdout_fd_(std::exchange(other.stdout_fd_, -1)),
      status_(std::exchange(other.status_, std::nullopt)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  // Without this test a self-move would kill the child it is meant to keep.
  if (this != &other) {
    reset();
    pid_ = std::exchange(other.pid_, -1);
    stdin_fd_ = std::exchange(other.stdin_fd_, -1);
    stdout_fd_ = std::exchange(other.stdout_fd_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

ChildProcess::~ChildProcess() { reset(); }

// Blocks until the killed child is reaped, so no zombie is left. A child with a known status is
// not signalled, as its pid may belong to another process by now.
void ChildProcess::reset() noexcept {
  close_fd(stdin_fd_);
  close_fd(stdout_fd_);
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int raw = 0;
    while (::waitpid(pid_, &raw, 0) < 0 && errno == EINTR) {
    }
  }
  pid_ = -1;
  status_.reset();
}

void ChildProcess::close_stdin() { close_fd(stdin_fd_); }
void ChildProcess::close_stdout() { close_fd(stdout_fd_); }
// After this, neither reset nor close_stdout touches the descriptor.
int ChildProcess::release_stdout() { return std::exchange(stdout_fd_, -1); }

std::optional<ExitStatus> ChildProcess::try_wait() {
  if (status_ || pid_ <= 0) return status_;
  int raw = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid_, &raw, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  // waitpid gives 0 while the child runs, which leaves status_ empty.
  if (reaped == pid_) status_ = decode(raw);
  return status_;
}

ExitStatus ChildProcess::wait() {
  // With no child the result is a default status, whose success() is false.
  if (status_ || pid_ <= 0) return status_.value_or(ExitStatus{});
  int raw = 0;
  pid_t reaped = 0;
  do {
    reaped = ::waitpid(pid_, &raw, 0);
  } while (reaped < 0 && errno == EINTR);
  // A failed waitpid is stored as a default status too, so later calls return at once.
  status_ = reaped == pid_ ? decode(raw) : ExitStatus{};
  return *status_;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds timeout) {
  if (auto done = try_wait()) return done;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // A pidfd becomes readable when the child ends, so poll wakes at once. Where the call fails, the
  // loop checks every 5 ms or less instead.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  while (true) {
    if (auto done = try_wait()) {
      if (pidfd >= 0) ::close(pidfd);
      return done;
    }
    // Rounds down: with 0.4 ms left the count is 0 and the loop ends.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    if (pidfd >= 0) {
      pollfd entry{.fd = pidfd, .events = POLLIN, .revents = 0};
      ::poll(&entry, 1, static_cast<int>(left.count()));
    } else {
      std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  // Catches a child that ended between the last check and the deadline.
  return try_wait();
}

void ChildProcess::kill() {
  if (pid_ > 0 && !status_) ::kill(pid_, SIGKILL);
}

bool write_all(int fd, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t written = ::write(fd, bytes, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // A write of 4 out of 10 bytes moves the pointer by 4 and leaves 6 to go. On failure, part of
    // the data may already have been sent.
    bytes += written;
    size -= static_cast<std::size_t>(written);
  }
  return true;
}

bool read_exact(int fd, void* data, std::size_t size) {
  auto* bytes = static_cast<char*>(data);
  while (size > 0) {
    const ssize_t got = ::read(fd, bytes, size);
    if (got < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // End of input partway leaves the bytes read so far in the buffer; the caller cannot tell it
    // from an error.
    if (got == 0) return false;
    bytes += got;
    size -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace talvorin::platform::process
