#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <sys/types.h>

namespace talvorin::platform::process {

enum class EnvMode { Inherit, Cleared };

struct SpawnOptions {
  std::filesystem::path program;
  std::vector<std::string> args;  // without the program name
  // Cleared: the child gets exactly `environment`. Inherit: ours, with `environment` set on top.
  EnvMode env_mode = EnvMode::Inherit;
  std::vector<std::pair<std::string, std::string>> environment;
  bool stderr_to_null = true;  // false: the child shares our standard error
  // The child's current directory; ours when empty. A folder that cannot be entered fails
  // the spawn. A relative `program` is still found from our own current directory.
  std::optional<std::filesystem::path> working_directory;
};

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;
  int signal = 0;
  bool success() const { return exited && code == 0; }
};

// One child with its standard input and output on pipes. Nothing else of ours is inherited
// (every other descriptor is closed in the child), and it runs in a process group of its own
// so a terminal's signals reach only the desktop. Dropping a child that still runs kills
// (SIGKILL) and reaps it: a worker never outlives the handle that drives it.
// The first spawn ignores SIGPIPE process-wide, so a write to a dead child is EPIPE, not death.
class ChildProcess {
 public:
  static std::expected<ChildProcess, std::string> spawn(const SpawnOptions& options);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }    // -1 once closed
  int stdout_fd() const { return stdout_fd_; }  // -1 once released or closed
  void close_stdin();
  void close_stdout();
  // Hands the read end to the caller (who then closes it); the child keeps running.
  int release_stdout();

  // Reaped status, or nothing while the child runs.
  std::optional<ExitStatus> try_wait();
  ExitStatus wait();
  // Nothing when the child is still running after `timeout`.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds timeout);
  void kill();  // SIGKILL; the status is still collected by a wait

 private:
  ChildProcess(pid_t pid, int stdin_fd, int stdout_fd) : pid_(pid), stdin_fd_(stdin_fd), stdout_fd_(stdout_fd) {}
  void reset() noexcept;

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  std::optional<ExitStatus> status_;
};

// Writes all of `size` bytes, retrying short writes and EINTR. False on any other failure.
bool write_all(int fd, const void* data, std::size_t size);
// Reads exactly `size` bytes. False at end of input or on a failure.
bool read_exact(int fd, void* data, std::size_t size);

}  // namespace talvorin::platform::process
