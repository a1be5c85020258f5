/*
 * Puts pipe reads, pipe writes and the wait for a child's exit under one deadline and one stop
 * token. They all pass through wait_ready(), which polls their descriptor together with an eventfd
 * that a stop request writes to, so a stop wakes a sleeping poll. The first reason to end is kept,
 * and wait_ready() returns false from then on. Reader and writer report either ending as
 * timed_out.
 */
#include "ondevice/document/exchange_guard.hpp"

#include <cerrno>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace talvorin::ondevice::document {

ExchangeGuard::ExchangeGuard(std::optional<Clock::duration> limit, std::stop_token stop)
    : stop_(std::move(stop)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (limit) deadline_ = Clock::now() + *limit;
  if (stop_.stop_possible()) {
    // Runs on the thread that requests the stop, or right here if it was requested already.
    // Nothing reads the eventfd, so it stays readable once written.
    on_stop_.emplace(stop_, std::function<void()>([fd = wake_fd_] {
                       const std::uint64_t one = 1;
                       [[maybe_unused]] auto written = ::write(fd, &one, sizeof one);
                     }));
  }
}

ExchangeGuard::~ExchangeGuard() {
  // Destroying the callback waits for one running on another thread; closing first could let it
  // write to a reused descriptor number.
  on_stop_.reset();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void ExchangeGuard::limit_remaining(Clock::duration limit) {
  const auto candidate = Clock::now() + limit;
  // Can only shorten the time: with 10 seconds left, a limit of 30 changes nothing.
  if (!deadline_ || candidate < *deadline_) deadline_ = candidate;
}

int ExchangeGuard::poll_timeout_ms() const {
  if (!deadline_) return -1;
  // Rounds up, so 0.4 ms left waits 1 ms instead of spinning on a zero timeout. Longer waits are
  // cut to 60 seconds and the caller's loop polls again.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60'000));
}

bool ExchangeGuard::check_ended() {
  if (ended_ != GuardEnd::None) return true;
  // A stop wins over a deadline that has passed as well.
  if (stop_.stop_requested())
    ended_ = GuardEnd::Cancelled;
  else if (deadline_ && Clock::now() >= *deadline_)
    ended_ = GuardEnd::TimedOut;
  return ended_ != GuardEnd::None;
}

bool ExchangeGuard::wait_ready(int fd, short events) {
  for (;;) {
    if (check_ended()) return false;
    pollfd entries[2] = {{fd, events, 0}, {wake_fd_, POLLIN, 0}};
    const int ready = ::poll(entries, wake_fd_ >= 0 ? 2 : 1, poll_timeout_ms());
    if (ready < 0 && errno != EINTR) return false;
    // Hang-up and error flags count as ready too, leaving the next read or write to report them.
    if (ready > 0 && entries[0].revents != 0) return !check_ended();
  }
}

std::optional<platform::process::ExitStatus> ExchangeGuard::wait_exit(platform::process::ChildProcess& child) {
  if (auto done = child.try_wait()) return done;
  // A pidfd becomes readable when the process ends, so the exit can be polled like a pipe.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, child.pid(), 0));
  if (pidfd < 0) return std::nullopt;
  std::optional<platform::process::ExitStatus> status;
  while (!(status = child.try_wait()) && wait_ready(pidfd, POLLIN)) {
  }
  ::close(pidfd);
  // One last try for a child that ended just as the wait did.
  return status ? status : child.try_wait();
}

std::expected<std::size_t, std::error_code> GuardedReader::read_some(std::span<std::byte> buffer) {
  for (;;) {
    if (!guard_.wait_ready(fd_, POLLIN)) return std::unexpected(std::make_error_code(std::errc::timed_out));
    const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR && errno != EAGAIN) return std::unexpected(std::error_code(errno, std::generic_category()));
  }
}

GuardedWriter::GuardedWriter(int fd, ExchangeGuard& guard) : fd_(fd), guard_(guard) {
  const int flags = ::fcntl(fd_, F_GETFL);
  // A blocking write larger than the pipe's free space would sleep outside the guard;
  // non-blocking, it takes what fits and returns to wait_ready().
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

std::expected<void, std::error_code> GuardedWriter::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    if (!guard_.wait_ready(fd_, POLLOUT)) return std::unexpected(std::make_error_code(std::errc::timed_out));
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace talvorin::ondevice::document
