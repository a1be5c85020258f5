/*
 * Builds log lines in a fixed-size buffer and writes them to standard error behind the process
 * name and level. The append overloads for numbers and bools make text and pass it to the
 * string_view one, which cuts an overlong line. write_line does not compare its level with the
 * minimum, so a caller that wants filtering asks enabled first.
 */
#include "platform/log/log.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include <unistd.h>

namespace talvorin::platform::log {
namespace {

constexpr std::string_view kCutMark = "...";
constexpr std::size_t kProcessNameLimit = 64;

// The mutex guards process and keeps lines whole; minimum is atomic so that enabled can read it
// without waiting for a write in progress.
struct Sink {
  std::mutex mutex;
  Token process = "talvorin";
  std::atomic<Level> minimum{Level::Info};
};

Sink& sink() {
  static Sink instance;
  return instance;
}

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warning:
      return "warning";
    case Level::Error:
      return "error";
  }
  return "error";
}

// Retries short writes and interruptions; a failing standard error drops the rest of the line.
void write_all(const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t written = ::write(STDERR_FILENO, data, size);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return;
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

}  // namespace

void start(Token process, Level minimum) noexcept {
  Sink& s = sink();
  std::lock_guard lock(s.mutex);
  s.process = process;
  s.minimum.store(minimum, std::memory_order_relaxed);
}

void set_minimum(Level minimum) noexcept { sink().minimum.store(minimum, std::memory_order_relaxed); }

bool enabled(Level level) noexcept { return level >= sink().minimum.load(std::memory_order_relaxed); }

void Line::append(std::string_view text) noexcept {
  if (cut_) return;
  // Room for the mark is held back, so an uncut line ends at kCapacity - 3 at most and this cannot
  // wrap. With a capacity of 100 and 90 bytes held, room is 7: a 10-byte text gives 7 bytes and
  // the mark, filling all 100.
  const std::size_t room = kCapacity - kCutMark.size() - size_;
  if (text.size() > room) {
    std::memcpy(buffer_ + size_, text.data(), room);
    std::memcpy(buffer_ + size_ + room, kCutMark.data(), kCutMark.size());
    size_ = kCapacity;
    cut_ = true;
    return;
  }
  std::memcpy(buffer_ + size_, text.data(), text.size());
  size_ += text.size();
}

// The explicit string_view matters: a bare literal would convert to bool first and call this
// overload again without end.
void Line::append(bool value) noexcept { append(value ? std::string_view("true") : std::string_view("false")); }

void Line::append(std::int64_t value) noexcept {
  // The longest 64-bit values take 20 characters, sign included.
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void Line::append(std::uint64_t value) noexcept {
  char digits[24];
  const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

void Line::append(double value) noexcept {
  char digits[32];
  const auto [end, failed] = std::to_chars(digits, digits + sizeof digits, value);
  if (failed != std::errc()) return append(std::string_view("nan"));
  append(std::string_view(digits, static_cast<std::size_t>(end - digits)));
}

std::string_view Line::text() const noexcept { return std::string_view(buffer_, size_); }

void write_line(Level level, const Line& line) noexcept {
  Sink& s = sink();
  const std::string_view text = line.text();
  const std::string_view name = level_name(level);
  std::lock_guard lock(s.mutex);
  // A process name is a short literal; a longer one is cut so the line always fits.
  const std::string_view process = s.process.view().substr(0, kProcessNameLimit);
  // The prefix is at most 64 + 2 + 7 ("warning") + 2 bytes, and the newline makes 76, within the
  // 80 set aside beside the text.
  char whole[kProcessNameLimit + 16 + Line::kCapacity];
  std::size_t size = 0;
  for (const std::string_view part : {process, std::string_view(": "), name, std::string_view(": "), text}) {
    std::memcpy(whole + size, part.data(), part.size());
    size += part.size();
  }
  whole[size++] = '\n';
  // Still under the lock, so a line sent in several short writes is not mixed with another
  // thread's.
  write_all(whole, size);
}

}  // namespace talvorin::platform::log
