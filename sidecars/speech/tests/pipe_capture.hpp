// Collects what a FrameWriter writes into a pipe, for checking the frames afterwards.
#pragma once

#include <thread>
#include <unistd.h>

#include "frames.hpp"

namespace speech::testing {

// A thread drains the pipe while the test writes to fd(), so large output cannot block the writer;
// frames() ends the capture.
class PipeCapture {
 public:
  PipeCapture() {
    EXPECT_EQ(::pipe(fds_), 0);
    drain_ = std::thread([this] {
      std::uint8_t buf[65536];
      for (long n; (n = ::read(fds_[0], buf, sizeof buf)) > 0;) bytes_.insert(bytes_.end(), buf, buf + n);
    });
  }
  ~PipeCapture() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    if (drain_.joinable()) drain_.join();
    ::close(fds_[0]);
  }
  int fd() const { return fds_[1]; }
  std::vector<ResponseFrame> frames() {
    ::close(fds_[1]);
    // Keeps the destructor from closing this descriptor number again.
    fds_[1] = -1;
    // The thread stops at end of file; only then is bytes_ complete and unshared.
    drain_.join();
    return split_frames(bytes_);
  }

 private:
  int fds_[2]{-1, -1};
  std::thread drain_;
  Bytes bytes_;
};

}  // namespace speech::testing
