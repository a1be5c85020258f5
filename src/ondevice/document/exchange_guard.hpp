// Bounds one document exchange in time and lets a stop request end it: pipe reads, writes and
// the wait for the child's exit poll their descriptor together with a wake-up descriptor that
// the stop request and the deadline end. One guard per exchange, used by one thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <stop_token>

#include "platform/process/child_process.hpp"
#include "ondevice/worker_codec/byte_stream.hpp"

namespace talvorin::ondevice::document {

enum class GuardEnd { None, TimedOut, Cancelled };

class ExchangeGuard {
 public:
  using Clock = std::chrono::steady_clock;

  ExchangeGuard(std::optional<Clock::duration> limit, std::stop_token stop);
  ExchangeGuard(const ExchangeGuard&) = delete;
  ExchangeGuard& operator=(const ExchangeGuard&) = delete;
  ~ExchangeGuard();

  // Waits until `fd` is ready for `events`. False when the deadline passed or a stop was
  // requested first; ended() then tells which.
  bool wait_ready(int fd, short events);
  // The child's exit status, or nothing when the guard ended first.
  std::optional<platform::process::ExitStatus> wait_exit(platform::process::ChildProcess& child);
  // A shorter limit from now for what remains; the earlier deadline holds.
  void limit_remaining(Clock::duration limit);

  GuardEnd ended() const { return ended_; }

 private:
  int poll_timeout_ms() const;
  bool check_ended();

  std::optional<Clock::time_point> deadline_;
  std::stop_token stop_;
  int wake_fd_ = -1;
  std::optional<std::stop_callback<std::function<void()>>> on_stop_;
  GuardEnd ended_ = GuardEnd::None;
};

// The child's pipes seen through a guard; a guard's end reads as an I/O error.
class GuardedReader final : public worker_codec::ByteReader {
 public:
  GuardedReader(int fd, ExchangeGuard& guard) : fd_(fd), guard_(guard) {}
  std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override;

 private:
  int fd_;
  ExchangeGuard& guard_;
};

class GuardedWriter final : public worker_codec::ByteWriter {
 public:
  // Makes `fd` non-blocking so a write never waits past the guard.
  GuardedWriter(int fd, ExchangeGuard& guard);
  std::expected<void, std::error_code> write_all(std::span<const std::byte> bytes) override;

 private:
  int fd_;
  ExchangeGuard& guard_;
};

}  // namespace talvorin::ondevice::document
