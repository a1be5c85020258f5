// Probing a chosen audio file: whether it can be imported (extension, size, container, codec,
// length within 1 s .. 2.5 h) and its description. Opening it again for the import only while
// it is still the file that was probed. Both block on the file; call them off the main thread.
#pragma once

#include <filesystem>
#include <string>
#include <utility>

#include "core/audio/probed_audio.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::core::audio::probe {

inline constexpr std::uint64_t kMaxFileBytes = 2'147'483'648;  // 2 GiB
inline constexpr std::uint32_t kMaxSeconds = 9'000;

// An open, read-only file descriptor; closed when dropped.
class SourceFile {
 public:
  explicit SourceFile(int fd) : fd_(fd) {}
  SourceFile(SourceFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  SourceFile& operator=(SourceFile&&) = delete;
  ~SourceFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The lower-cased extension when it is one the import accepts; empty otherwise.
std::string accepted_extension(const std::filesystem::path& path);
Result<std::uint32_t> bounded_duration_seconds(double seconds);
Result<ProbedAudio> probe_audio_file(const std::filesystem::path& path);

}  // namespace talvorin::core::audio::probe

namespace talvorin::core::audio::import {

// The chosen file, reopened, still the one probed; else "This file changed after you chose it.".
Result<probe::SourceFile> open_source(const probe::ProbedAudio& probed);

}  // namespace talvorin::core::audio::import
