// The audio file an import works on, as it was when the clinician chose it: its display
// name, its probed duration and format, and what recognises the file again (size,
// modification time and file identity), so that a file changed in between is refused rather
// than imported. A plain immutable value once probed.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::core::audio::probe {

struct FileIdentity {
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

struct ProbedAudio {
  std::filesystem::path path;
  std::string display_name;
  std::uint32_t duration_seconds = 0;
  FileIdentity identity;
  std::string codec = "unknown";  // the decoder's short name for the chosen track
  std::uint32_t sample_rate = 0;  // as decoded
  std::uint32_t channels = 0;
};

inline FileIdentity identity_of(const struct stat& info) {
  return FileIdentity{static_cast<std::uint64_t>(info.st_size),
                      static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
                      static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino)};
}

// The identity of the file at `path` now; none when it cannot be read.
inline std::optional<FileIdentity> identify(const std::filesystem::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
  return identity_of(info);
}

}  // namespace talvorin::core::audio::probe

namespace talvorin::core::audio::import {

inline constexpr const char* kFileChanged = "This file changed after you chose it. Choose it again.";

inline Status revalidate(const probe::ProbedAudio& probed) {
  const auto now = probe::identify(probed.path);
  if (!now || *now != probed.identity) return std::unexpected(WorkspaceError::validation(kFileChanged));
  return {};
}

}  // namespace talvorin::core::audio::import
