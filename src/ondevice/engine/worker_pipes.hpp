// WorkerPipes: our ends of the engine worker's standard input and output, read and written
// through the frame layer. Reads are buffered; every wait for the pipe can be ended early by
// the owning exchange's gate (its stop token, or a deadline), which a blocking read or write
// turns into ECANCELED or ETIMEDOUT. One exchange uses the pipes at a time (the request lock).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <optional>

#include "ondevice/worker_codec/byte_stream.hpp"

namespace talvorin::ondevice::engine {

// The exchange's way to end a wait: an eventfd written when its stop token fires, and an
// optional deadline. Owned by the client; only the holder of the request lock changes it.
class IoGate {
 public:
  IoGate();
  ~IoGate();
  IoGate(const IoGate&) = delete;
  IoGate& operator=(const IoGate&) = delete;

  void open();           // forgets an earlier wake-up
  void wake() noexcept;  // safe from a stop callback on any thread
  bool interruptible() const { return interruptible_ || deadline_.has_value(); }
  void set_interruptible(bool value) { interruptible_ = value; }
  void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
  // Waits until `fd` is ready for `events`; ECANCELED when woken, ETIMEDOUT at the deadline.
  std::expected<void, std::error_code> wait(int fd, short events) const;

 private:
  int wake_fd_ = -1;
  bool interruptible_ = false;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
};

class WorkerPipes {
 public:
  // Takes both descriptors; `gate` must outlive the pipes.
  WorkerPipes(int stdin_fd, int stdout_fd, const IoGate& gate);
  WorkerPipes(const WorkerPipes&) = delete;
  WorkerPipes& operator=(const WorkerPipes&) = delete;
  ~WorkerPipes();

  worker_codec::ByteReader& reader() { return reader_; }
  worker_codec::ByteWriter& writer() { return writer_; }

 private:
  class Reader final : public worker_codec::ByteReader {
   public:
    Reader(int fd, const IoGate& gate) : fd_(fd), gate_(gate) {}
    std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override;
    int fd_;

   private:
    std::expected<std::size_t, std::error_code> read_ready(std::span<std::byte> into);
    const IoGate& gate_;
    std::array<std::byte, 65'536> buffer_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
  };
  class Writer final : public worker_codec::ByteWriter {
   public:
    Writer(int fd, const IoGate& gate) : fd_(fd), gate_(gate) {}
    std::expected<void, std::error_code> write_all(std::span<const std::byte> bytes) override;
    int fd_;

   private:
    const IoGate& gate_;
  };

  Reader reader_;
  Writer writer_;
};

}  // namespace talvorin::ondevice::engine
