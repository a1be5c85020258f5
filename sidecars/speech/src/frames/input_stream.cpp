#include "frames/input_stream.hpp"

#include <algorithm>
#include <cstring>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace speech::frames {

FdInput::FdInput(int fd) : fd_(fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

FdInput::~FdInput() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

// Without an event descriptor (poll skips a negative one) the read waits for input alone.
long FdInput::read_some(std::uint8_t* buffer, std::size_t size) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  if (::poll(fds, 2, -1) < 0) return -1;
  // The wake is never drained: every later read ends too.
  if (fds[1].revents != 0) return 0;
  return ::read(fd_, buffer, size);
}

void FdInput::interrupt() {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

long MemoryInput::read_some(std::uint8_t* buffer, std::size_t size) {
  std::size_t n = std::min(size, bytes_.size() - offset_);
  if (n > 0) std::memcpy(buffer, bytes_.data() + offset_, n);
  offset_ += n;
  return static_cast<long>(n);
}

}  // namespace speech::frames
