// A real OS pipe for frame tests; both ends closed on destruction.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <span>
#include <string_view>
#include <vector>

namespace talvorin::ondevice::worker_codec::testing {

// Owns both descriptors, hence no copying: two owners would close the same number twice. A value
// of -1 means closed or never opened.
class PipePair {
 public:
  PipePair() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_fd = fds[0];
      write_fd = fds[1];
    }
  }
  PipePair(const PipePair&) = delete;
  PipePair& operator=(const PipePair&) = delete;
  ~PipePair() {
    close_read();
    close_write();
  }

  // Resetting to -1 lets a test close an end early; the destructor then skips it and cannot hit a
  // reused number.
  void close_read() {
    if (read_fd >= 0) ::close(read_fd);
    read_fd = -1;
  }
  void close_write() {
    if (write_fd >= 0) ::close(write_fd);
    write_fd = -1;
  }

  // Raw bytes as a worker would write them.
  bool put(std::span<const std::byte> bytes) const {
    // A write may take only part of the bytes. A full pipe blocks, so large frames need a reader
    // on another thread.
    while (!bytes.empty()) {
      const ssize_t n = ::write(write_fd, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes = bytes.subspan(static_cast<std::size_t>(n));
    }
    return true;
  }
  bool put(std::string_view text) const { return put(std::as_bytes(std::span(text.data(), text.size()))); }

  // Everything written so far, without blocking.
  std::vector<std::byte> drain() const {
    std::vector<std::byte> out;
    const int flags = ::fcntl(read_fd, F_GETFL);
    ::fcntl(read_fd, F_SETFL, flags | O_NONBLOCK);
    std::byte buffer[4096];
    for (;;) {
      const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
      // Stops at end of stream (0) as well as on an empty pipe (-1).
      if (n <= 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    ::fcntl(read_fd, F_SETFL, flags);
    return out;
  }

  int read_fd = -1;
  int write_fd = -1;
};

// A frame as a worker writes it: little-endian length, header, payload.
inline std::vector<std::byte> frame(std::string_view header, std::span<const std::byte> payload = {}) {
  std::vector<std::byte> out;
  const auto length = static_cast<std::uint32_t>(header.size());
  // Lowest byte first: a length of 258 becomes 02 01 00 00. It counts the header only, not the
  // payload.
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::byte>((length >> (8 * i)) & 0xFF));
  for (char c : header) out.push_back(static_cast<std::byte>(c));
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

}  // namespace talvorin::ondevice::worker_codec::testing
