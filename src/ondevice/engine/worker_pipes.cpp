/*
 * Moves bytes to and from the worker over two non-blocking descriptors. A read or write tries the
 * system call first and goes to the gate only when the pipe has no data or no room, so a wake-up
 * or the deadline can end the wait. The gate's state outlives one exchange: a wake-up stays
 * pending until open clears it. Errors come back as error codes, and an end of input as a read of
 * zero bytes.
 */
#include "ondevice/engine/worker_pipes.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "core/base/try.hpp"

namespace talvorin::ondevice::engine {
namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

void set_nonblocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

}  // namespace

IoGate::IoGate() : wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

IoGate::~IoGate() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void IoGate::open() {
  std::uint64_t drained = 0;
  // The eventfd is non-blocking, so the loop ends once the counter is drained. A count left over
  // would cancel the first wait of the next exchange.
  while (wake_fd_ >= 0 && ::read(wake_fd_, &drained, sizeof drained) > 0) {
  }
  deadline_.reset();
  interruptible_ = false;
}

void IoGate::wake() noexcept {
  const std::uint64_t one = 1;
  if (wake_fd_ >= 0) (void)!::write(wake_fd_, &one, sizeof one);
}

std::expected<void, std::error_code> IoGate::wait(int fd, short events) const {
  for (;;) {
    int timeout_ms = -1;
    if (deadline_) {
      // Rounded up, so 0.3 ms left becomes a 1 ms poll and not an early timeout. The 60 s cap
      // keeps the value within int; a later deadline just takes more rounds.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::unexpected(std::make_error_code(std::errc::timed_out));
      timeout_ms = static_cast<int>(std::min<std::int64_t>(left.count(), 60'000));
    }
    pollfd fds[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(fds, wake_fd_ >= 0 ? 2 : 1, timeout_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (ready == 0) continue;  // the deadline is checked again above
    // The wake-up is tested before the pipe's readiness and its count is not read here, so later
    // waits are cancelled too until open runs.
    if (wake_fd_ >= 0 && (fds[1].revents & POLLIN) != 0) {
      return std::unexpected(std::make_error_code(std::errc::operation_canceled));
    }
    // Readiness, hang-up or an error: the next read or write reports which.
    return {};
  }
}

WorkerPipes::WorkerPipes(int stdin_fd, int stdout_fd, const IoGate& gate)
    : reader_(stdout_fd, gate), writer_(stdin_fd, gate) {
  // A blocking descriptor would hold the thread inside read or write, where the gate can't reach
  // it.
  set_nonblocking(stdin_fd);
  set_nonblocking(stdout_fd);
}

WorkerPipes::~WorkerPipes() {
  if (writer_.fd_ >= 0) ::close(writer_.fd_);
  if (reader_.fd_ >= 0) ::close(reader_.fd_);
}

std::expected<std::size_t, std::error_code> WorkerPipes::Reader::read_ready(std::span<std::byte> into) {
  for (;;) {
    const ssize_t n = ::read(fd_, into.data(), into.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    // A stopped token ends the wait even when data keeps arriving.
    TRY_VOID(gate_.wait(fd_, POLLIN));
  }
}

std::expected<std::size_t, std::error_code> WorkerPipes::Reader::read_some(std::span<std::byte> buffer) {
  if (buffer.empty()) return 0;
  // The buffer is refilled only when it is used up, which keeps the bytes in order when small and
  // large reads alternate.
  if (begin_ == end_) {
    // Large reads (payloads) go straight into the caller's buffer.
    if (buffer.size() >= buffer_.size()) return read_ready(buffer);
    auto filled = read_ready(buffer_);
    if (!filled) return filled;
    begin_ = 0;
    end_ = *filled;
    if (end_ == 0) return 0;
  }
  // A read may give less than asked for: with 10 bytes buffered and room for 100, it returns 10
  // without waiting.
  const std::size_t n = std::min(buffer.size(), end_ - begin_);
  std::memcpy(buffer.data(), buffer_.data() + begin_, n);
  begin_ += n;
  return n;
}

std::expected<void, std::error_code> WorkerPipes::Writer::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n >= 0) {
      // A pipe may take only part: after 4,096 of 10,000 bytes the loop goes on with the other
      // 5,904.
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return std::unexpected(last_error());
    TRY_VOID(gate_.wait(fd_, POLLOUT));
  }
  return {};
}

}  // namespace talvorin::ondevice::engine
