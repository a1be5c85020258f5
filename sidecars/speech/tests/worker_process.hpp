// Runs the real worker binary over pipes: feeds it input, collects every output frame, its
// standard error and its exit status. A worker that does not end is killed after a generous
// limit and the test fails.
#pragma once

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "frames.hpp"

namespace speech::testing {

struct WorkerRun {
  std::vector<ResponseFrame> frames;
  std::string standard_error;
  int exit_status = -1;
};

inline std::string worker_path() {
  const char* path = std::getenv("TALVORIN_SPEECH_WORKER");
  return path ? path : "talvorin-speech";
}

// `close_output_first`: the worker's standard output is closed before it starts, as when the
// desktop has gone away.
inline WorkerRun run_worker(const std::vector<std::string>& args, const Bytes& input, bool close_output_first = false) {
  int in[2], out[2], err[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const std::string path = worker_path();
  std::vector<std::string> argv_store{path};
  argv_store.insert(argv_store.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::execv(path.c_str(), argv.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (close_output_first) ::close(out[0]);

  std::thread feeder([fd = in[1], &input] {
    std::signal(SIGPIPE, SIG_IGN);
    std::size_t at = 0;
    while (at < input.size()) {
      long n = ::write(fd, input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(fd);
  });

  Bytes output;
  std::string standard_error;
  pollfd fds[2] = {{close_output_first ? -1 : out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
  int open = close_output_first ? 1 : 2;
  while (open > 0) {
    int ready = ::poll(fds, 2, 60000);
    if (ready <= 0) {
      ADD_FAILURE() << "the worker did not finish";
      ::kill(pid, SIGKILL);
      break;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || !(p.revents & (POLLIN | POLLHUP))) continue;
      std::uint8_t buf[65536];
      long n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) {
        ::close(p.fd);
        p.fd = -1;
        --open;
      } else if (&p == &fds[0]) {
        output.insert(output.end(), buf, buf + n);
      } else {
        standard_error.append(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
      }
    }
  }
  for (auto& p : fds)
    if (p.fd >= 0) ::close(p.fd);
  feeder.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  WorkerRun run;
  run.frames = split_frames(output);
  run.standard_error = standard_error;
  run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

}  // namespace speech::testing
