/*
 * Wraps POSIX read and write on a borrowed descriptor and reports failures as errno codes.
 */
#include "ondevice/worker_codec/byte_stream.hpp"

#include <cerrno>
#include <unistd.h>

namespace talvorin::ondevice::worker_codec {

std::expected<std::size_t, std::error_code> FdReader::read_some(std::span<std::byte> buffer) {
  const ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  // EINTR is returned like any other error; read_exact recognises it and reads again, whereas
  // write_all retries by itself.
  if (n < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  return static_cast<std::size_t>(n);
}

std::expected<void, std::error_code> FdWriter::write_all(std::span<const std::byte> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    // One write may take only part of the span: 4 of 10 bytes leaves 6 for the next pass.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace talvorin::ondevice::worker_codec
