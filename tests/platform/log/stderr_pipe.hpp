// Standard error of this process redirected into a pipe while the object lives, drained by a
// thread so a writer never blocks on a full pipe; `take()` restores standard error and returns
// everything written. One at a time per process.
#pragma once

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include <unistd.h>

namespace talvorin::platform::log::testing {

class StderrPipe {
 public:
  StderrPipe() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_end_ = fds[0];
    saved_ = ::dup(STDERR_FILENO);
    EXPECT_GE(::dup2(fds[1], STDERR_FILENO), 0);
    ::close(fds[1]);
    drain_ = std::thread([this] {
      char buffer[4096];
      for (ssize_t got; (got = ::read(read_end_, buffer, sizeof buffer)) > 0;)
        text_.append(buffer, static_cast<std::size_t>(got));
    });
  }
  StderrPipe(const StderrPipe&) = delete;
  StderrPipe& operator=(const StderrPipe&) = delete;
  ~StderrPipe() { take(); }

  std::string take() {
    if (saved_ >= 0) {
      // Putting the old standard error back closes the pipe's last write end: the drain ends.
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
      drain_.join();
      ::close(read_end_);
    }
    return text_;
  }

 private:
  int read_end_ = -1;
  int saved_ = -1;
  std::thread drain_;
  std::string text_;
};

}  // namespace talvorin::platform::log::testing
