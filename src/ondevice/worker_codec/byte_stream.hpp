// The two ends of a worker pipe as the frame layer sees them, and their file-descriptor
// implementations. One user per stream at a time: the owner of a worker's pipes holds them
// for a whole exchange. The descriptors are borrowed, never closed here.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <system_error>

namespace talvorin::ondevice::worker_codec {

class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Up to buffer.size() bytes; 0 at end of stream. An interrupted read is retried by the caller.
  virtual std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) = 0;
};

class ByteWriter {
 public:
  virtual ~ByteWriter() = default;
  // Writes every byte or fails.
  virtual std::expected<void, std::error_code> write_all(std::span<const std::byte> bytes) = 0;
};

class FdReader final : public ByteReader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  std::expected<std::size_t, std::error_code> read_some(std::span<std::byte> buffer) override;

 private:
  int fd_;
};

class FdWriter final : public ByteWriter {
 public:
  explicit FdWriter(int fd) : fd_(fd) {}
  std::expected<void, std::error_code> write_all(std::span<const std::byte> bytes) override;

 private:
  int fd_;
};

}  // namespace talvorin::ondevice::worker_codec
