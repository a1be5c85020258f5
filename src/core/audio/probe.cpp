/*
 * Turns a chosen path into a ProbedAudio, running the cheap checks on name and file status before
 * the decoder is opened. A check that fails ends the probe with a WorkspaceError. The identity
 * kept in the result is what open_source later compares, first with the reopened descriptor and
 * then with the path, before it hands that descriptor to its caller.
 */
#include "core/audio/probe.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cmath>

#include "core/audio/av_input.hpp"

namespace talvorin::core::audio::probe {
namespace {

constexpr std::array<const char*, 11> kExtensions = {"wav",  "wave", "mp3", "m4a",  "aac", "aif",
                                                     "aiff", "ogg",  "caf", "flac", "alac"};

WorkspaceError unreadable() { return WorkspaceError::audio_unreadable(); }

std::string display_name(const std::filesystem::path& path) {
  std::string name = path.filename().string();
  return name.empty() ? std::string("recording") : name;
}

}  // namespace

// Only ASCII letters are folded, so "Talk.WAV" gives "wav" whatever the locale. A name with no
// extension, or one ending in a bare dot, gives an empty string.
std::string accepted_extension(const std::filesystem::path& path) {
  std::string extension = path.extension().string();
  if (extension.size() < 2) return {};
  extension.erase(0, 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* accepted : kExtensions) {
    if (extension == accepted) return extension;
  }
  return {};
}

Result<std::uint32_t> bounded_duration_seconds(double seconds) {
  // The finite test must precede the cast, since converting NaN or infinity to an integer is
  // undefined. The limit applies after rounding up: 8,999.2 becomes 9,000 and passes, 9,000.1
  // becomes 9,001 and is refused.
  if (!std::isfinite(seconds) || seconds < 1.0) return std::unexpected(unreadable());
  const double whole = std::ceil(seconds);
  if (whole > kMaxSeconds) return std::unexpected(WorkspaceError::audio_too_long());
  return static_cast<std::uint32_t>(whole);
}

Result<ProbedAudio> probe_audio_file(const std::filesystem::path& path) {
  const std::string extension = accepted_extension(path);
  if (extension.empty()) return std::unexpected(av::unsupported_format());
  const SourceFile file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return std::unexpected(unreadable());
  struct stat info {};
  // Status comes from the descriptor, not the path, so size and identity describe the very file
  // the decoder reads.
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size <= 0) {
    return std::unexpected(unreadable());
  }
  if (static_cast<std::uint64_t>(info.st_size) > kMaxFileBytes) return std::unexpected(av::too_large());

  auto input = TRY(av::AvInput::open(file.fd(), static_cast<std::uint64_t>(info.st_size), extension));
  const auto format = TRY(input.decoded_format());
  // With no declared length, the size is divided by the byte rate of 16-bit samples: 1,920,000
  // bytes at 48,000 Hz stereo give 10 s. The floor of 1.0 prevents a division by zero.
  const double seconds = input.declared_seconds().value_or(
      static_cast<double>(info.st_size) / std::max<double>(format.sample_rate * format.channels * 2.0, 1.0));

  ProbedAudio probed;
  probed.path = path;
  probed.display_name = display_name(path);
  probed.duration_seconds = TRY(bounded_duration_seconds(seconds));
  probed.identity = identity_of(info);
  probed.codec = input.codec_name();
  probed.sample_rate = format.sample_rate;
  probed.channels = format.channels;
  return probed;
}

}  // namespace talvorin::core::audio::probe

namespace talvorin::core::audio::import {

Result<probe::SourceFile> open_source(const probe::ProbedAudio& probed) {
  const auto changed = [] { return WorkspaceError::validation(kFileChanged); };
  probe::SourceFile file(::open(probed.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.fd() < 0) return std::unexpected(changed());
  struct stat info {};
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode) || probe::identity_of(info) != probed.identity) {
    return std::unexpected(changed());
  }
  // The path must still name the file that was opened.
  TRY_VOID(revalidate(probed));
  // The return moves the descriptor into the result and leaves -1 here, so it is closed once, by
  // its new owner.
  return file;
}

}  // namespace talvorin::core::audio::import
