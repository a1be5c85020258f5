// A byte source for the frame reader: standard input in the worker, memory in tests and fuzzing.
// One reader per process; only `interrupt` may be called from another thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace speech::frames {

class InputStream {
 public:
  virtual ~InputStream() = default;
  // Bytes read (0 at end of input), or -1 with errno set.
  virtual long read_some(std::uint8_t* buffer, std::size_t size) = 0;
  // Ends a read waiting for input, and every later one, as the end of input. A source that
  // never waits has nothing to end.
  virtual void interrupt() {}
};

// A descriptor read alongside an event descriptor that `interrupt` signals.
class FdInput final : public InputStream {
 public:
  explicit FdInput(int fd);
  ~FdInput() override;
  FdInput(const FdInput&) = delete;
  FdInput& operator=(const FdInput&) = delete;
  long read_some(std::uint8_t* buffer, std::size_t size) override;
  void interrupt() override;

 private:
  int fd_;
  int wake_fd_;
};

class MemoryInput final : public InputStream {
 public:
  explicit MemoryInput(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}
  long read_some(std::uint8_t* buffer, std::size_t size) override;

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t offset_ = 0;
};

}  // namespace speech::frames
