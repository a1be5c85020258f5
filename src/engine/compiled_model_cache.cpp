/*
 * Locates the worker's compiled-model cache and removes bundles whose owning process has gone. The
 * sweep takes the owner's process id from each bundle's name and asks the supplied callback about
 * it; whatever cannot be tied to a dead process stays.
 */
#include "engine/compiled_model_cache.hpp"

#include <cerrno>
#include <charconv>
#include <csignal>
#include <string>

#include <sys/utsname.h>

namespace talvorin::speech {
namespace {

// The process id a bundle's name carries: the digits between the last '-' and ".bundle".
std::optional<pid_t> bundle_owner(std::string_view name) {
  constexpr std::string_view kSuffix = ".bundle";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  // The last dash counts, so "a-b-42.bundle" belongs to process 42.
  const auto dash = name.rfind('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view digits = name.substr(dash + 1);
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The digits must fill the whole part: "12x", an empty part and an overflowing number all give
  // no owner. Zero is refused because kill() takes it to mean the caller's own process group.
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::filesystem::path> compiled_model_cache_folder(const std::optional<std::string>& home) {
  if (!home || home->empty()) return std::nullopt;
  utsname names{};
  const std::string release = ::uname(&names) == 0 ? std::string(names.release) : std::string("unknown");
  return std::filesystem::path(*home) / ".cache" / kWorkerBundleIdentifier / release / "bundlecache";
}

// Signal 0 delivers nothing and only tests for the process. ESRCH alone proves it gone; EPERM, for
// one, means it exists under another user.
bool process_is_alive_or_unknown(pid_t pid) {
  if (::kill(pid, 0) == 0) return true;
  return errno != ESRCH;
}

namespace cache_cleanup {

std::expected<std::size_t, std::error_code> clean(const std::filesystem::path& folder,
                                                  const std::function<bool(pid_t)>& alive_or_unknown) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(folder, error);
  if (error) {
    // A missing folder counts as nothing to remove, whether it shows up as this error or as a
    // status that is not a directory.
    if (error == std::errc::no_such_file_or_directory) return 0;
    return std::unexpected(error);
  }
  if (!std::filesystem::is_directory(status)) return 0;
  std::size_t removed = 0;
  std::filesystem::directory_iterator entries(folder, error);
  if (error) return std::unexpected(error);
  for (; entries != std::filesystem::directory_iterator(); entries.increment(error)) {
    if (error) return std::unexpected(error);
    const std::filesystem::directory_entry& entry = *entries;
    const auto owner = bundle_owner(entry.path().filename().string());
    if (!owner || alive_or_unknown(*owner)) continue;
    // Looks at the entry itself without following links, so a symbolic link or plain file with a
    // bundle's name is kept.
    const auto kind = entry.symlink_status(error);
    if (error) return std::unexpected(error);
    if (!std::filesystem::is_directory(kind)) continue;
    std::filesystem::remove_all(entry.path(), error);
    // Stops at the first failure; bundles removed before it stay removed, but their count is not
    // returned.
    if (error) return std::unexpected(error);
    ++removed;
  }
  // A failed increment turns the iterator into the end iterator, so the loop ends before its own
  // check can run and the error has to be picked up here.
  if (error) return std::unexpected(error);
  return removed;
}

}  // namespace cache_cleanup
}  // namespace talvorin::speech
