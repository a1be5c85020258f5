// Runs the real worker in its document role with a chosen environment and working folder,
// collecting its reply frames (payloads included), and small helpers around the poppler and
// FFmpeg command-line tools the document tests check their output with.
#pragma once

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "frames.hpp"
#include "worker_process.hpp"

namespace speech::testing {

// Starts the worker as a child process, feeds it the input through one pipe and drains its output
// through another, then cuts that output into replies. run_document ties the steps together: it
// forks, writes while a reader thread collects, waits for the thread and the process, and then
// lets split_replies parse what came. The remaining helpers run shell commands and keep files in a
// temporary folder that is removed with its object.
struct DocumentReply {
  nlohmann::json header;
  Bytes payload;
};

struct DocumentRun {
  std::vector<DocumentReply> replies;
  int exit_status = -1;
};

struct DocumentRunOptions {
  std::vector<std::string> args{"--document"};
  std::vector<std::pair<std::string, std::string>> environment;  // set on top of ours
  std::filesystem::path working_folder;
  // Runs while the worker runs, after its input was written and closed.
  std::function<void(pid_t)> meanwhile;
};

// A reply is a four-byte little-endian length, a JSON header of that length, and payloadBytes
// bytes of payload, taken as 0 when the key is absent. Length bytes 2, 1, 0, 0 give 2 + 256 = 258.
inline std::vector<DocumentReply> split_replies(const Bytes& out) {
  std::vector<DocumentReply> replies;
  std::size_t at = 0;
  while (at + 4 <= out.size()) {
    const std::uint32_t n = out[at] | out[at + 1] << 8 | out[at + 2] << 16 | std::uint32_t{out[at + 3]} << 24;
    at += 4;
    if (out.size() - at < n) break;
    DocumentReply reply;
    reply.header = nlohmann::json::parse(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + n));
    at += n;
    const std::size_t size = reply.header.value("payloadBytes", std::size_t{0});
    if (out.size() - at < size) break;
    reply.payload.assign(out.begin() + static_cast<long>(at), out.begin() + static_cast<long>(at + size));
    at += size;
    replies.push_back(std::move(reply));
  }
  EXPECT_EQ(at, out.size()) << "trailing bytes after the replies";
  return replies;
}

inline DocumentRun run_document(const Bytes& input, const DocumentRunOptions& options = {}) {
  int in[2], out[2];
  // Close-on-exec keeps these descriptors out of the worker, while the dup2 copies on 0 and 1 stay
  // open. If the worker held the write end of its own input, it would never see the end of that
  // input.
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  // Absolute, since the child may change its working folder first.
  const std::string path = std::filesystem::absolute(worker_path()).string();
  std::vector<std::string> argv_store{path};
  argv_store.insert(argv_store.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  // These point into argv_store, which must not change before execv.
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    // An empty value sets the variable to empty; it does not unset it.
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    if (!options.working_folder.empty() && ::chdir(options.working_folder.c_str()) != 0) ::_exit(126);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  Bytes output;
  // Drains the output while the input is still being written, since two full pipes could leave
  // both processes waiting. The output buffer belongs to this thread until join.
  std::thread reader([fd = out[0], &output] {
    std::uint8_t buffer[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 120000) <= 0) break;
      const long n = ::read(fd, buffer, sizeof buffer);
      if (n <= 0) break;
      output.insert(output.end(), buffer, buffer + n);
    }
  });
  // With the signal ignored, a worker that exits early makes write fail instead of killing the
  // test process.
  std::signal(SIGPIPE, SIG_IGN);
  std::size_t at = 0;
  while (at < input.size()) {
    const long n = ::write(in[1], input.data() + at, input.size() - at);
    if (n <= 0) break;
    at += static_cast<std::size_t>(n);
  }
  ::close(in[1]);
  // The child has not been reaped yet, so its pid still refers to it even if it has exited.
  if (options.meanwhile) options.meanwhile(pid);
  reader.join();
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  DocumentRun run;
  run.replies = split_replies(output);
  // A signal shows as 128 plus its number, so SIGKILL (9) gives 137.
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// The command's standard output; the exit status in `status`.
inline std::string command_output(const std::string& command, int* status = nullptr) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  std::array<char, 4096> buffer;
  std::size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) out.append(buffer.data(), n);
  const int code = ::pclose(pipe);
  if (status) *status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  return out;
}

inline std::string quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

class TempFolder {
 public:
  TempFolder() {
    // mkdtemp replaces the X characters in place, so it needs a writable string.
    std::string pattern = (std::filesystem::temp_directory_path() / "talvorin-documents-XXXXXX").string();
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempFolder() {
    // The overload with an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

inline void write_file(const std::filesystem::path& path, const Bytes& bytes) {
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

inline Bytes bytes_of(const std::string& text) { return Bytes(text.begin(), text.end()); }

}  // namespace speech::testing
