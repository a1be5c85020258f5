/*
 * Finds the compiled-model cache under the home folder and clears out bundles whose writing
 * process is gone. `clean` first turns down a root that cannot be examined or is reached through a
 * link, then `walk` descends namespace, model and bundle folders. At the third level `orphan_pid`
 * reads the writer from the folder's name, and the caller's check decides whether that process may
 * still run. One `Walk` carries the counters through every level, so the totals bound the whole
 * run.
 */
#include "ondevice/engine/compiled_model_cache.hpp"

#include <cerrno>
#include <csignal>
#include <string>

namespace talvorin::ondevice::engine {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kNamespaceEntries = 32;
constexpr std::size_t kModelEntries = 1'024;
constexpr std::size_t kBundleEntries = 256;
constexpr std::size_t kEntriesInAll = 4'096;
constexpr std::size_t kRemovals = 32;

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The path and each of its ancestors, links not followed: an error as it is, a link as "true".
std::expected<bool, std::error_code> linked_on_the_way(const fs::path& path) {
  // For "/home/u/.cache" this looks at that path, "/home/u", "/home" and "/", which is its own
  // parent and ends the climb.
  for (fs::path at = path;; at = at.parent_path()) {
    std::error_code error;
    const auto status = fs::symlink_status(at, error);
    if (error) return std::unexpected(error);
    if (fs::is_symlink(status)) return true;
    if (at == at.parent_path() || at.empty()) return false;
  }
}

struct Walk {
  const std::function<bool(pid_t)>& alive_or_unknown;
  std::size_t examined = 0;
  std::size_t removed = 0;
  bool full() const { return examined >= kEntriesInAll || removed >= kRemovals; }
};

// One folder at `depth` (0: the root's entries); descends depth first in listing order.
std::expected<void, std::error_code> walk(const fs::path& folder, int depth, Walk& run) {
  static constexpr std::size_t kLimits[] = {kNamespaceEntries, kModelEntries, kBundleEntries};
  std::error_code error;
  fs::directory_iterator entries(folder, error);
  if (error) return std::unexpected(error);
  std::size_t read = 0;
  for (; entries != fs::directory_iterator(); entries.increment(error)) {
    if (error) return std::unexpected(error);
    // `read` counts this folder alone, `run` the whole sweep. Files and links count too: at depth
    // 0 the 33rd entry ends the listing, whatever the first 32 were. Reaching a bound is a normal
    // end, not an error.
    if (read++ >= kLimits[depth] || run.full()) return {};
    ++run.examined;
    const fs::directory_entry& entry = *entries;
    const auto kind = entry.symlink_status(error);
    if (error) return std::unexpected(error);
    // The status is that of the entry itself, so a link to a folder is skipped here and never
    // descended into.
    if (!fs::is_directory(kind)) continue;
    if (depth < 2) {
      auto inner = walk(entry.path(), depth + 1, run);
      if (!inner) return inner;
      continue;
    }
    const auto pid = cache_cleanup::orphan_pid(entry.path().filename().string());
    if (!pid || run.alive_or_unknown(*pid)) continue;
    // The entry may have been replaced since it was listed, so its kind is read afresh before
    // anything is deleted.
    const auto again = fs::symlink_status(entry.path(), error);
    if (error) return std::unexpected(error);
    if (!fs::is_directory(again) || run.alive_or_unknown(*pid)) continue;
    fs::remove_all(entry.path(), error);
    if (error) return std::unexpected(error);
    ++run.removed;
  }
  // A failed increment also makes the iterator equal to the end, so only this check tells an error
  // from a finished folder.
  if (error) return std::unexpected(error);
  return {};
}

}  // namespace

std::optional<fs::path> compiled_model_cache_folder(const std::optional<std::string>& home) {
  // An empty home would give a path relative to the working folder.
  if (!home || home->empty()) return std::nullopt;
  return fs::path(*home) / ".cache" / kWorkerBundleIdentifier;
}

bool process_is_alive_or_unknown(pid_t pid) {
  if (::kill(pid, 0) == 0) return true;
  // A process that exists but may not be signalled gives EPERM and so counts as alive.
  return errno != ESRCH;
}

namespace cache_cleanup {

// "m.tmp.4711_0x1f.bundle" gives 4711: the suffix goes, the last ".tmp." splits off "4711_0x1f",
// and the tag "1f" must be hexadecimal.
std::optional<pid_t> orphan_pid(std::string_view name) {
  constexpr std::string_view kSuffix = ".bundle";
  constexpr std::string_view kMarker = ".tmp.";
  if (!name.ends_with(kSuffix)) return std::nullopt;
  std::string_view stem = name.substr(0, name.size() - kSuffix.size());
  const auto marker = stem.rfind(kMarker);
  if (marker == std::string_view::npos || marker == 0) return std::nullopt;
  const std::string_view rest = stem.substr(marker + kMarker.size());
  const auto underscore = rest.find('_');
  if (underscore == std::string_view::npos || underscore == 0) return std::nullopt;
  std::uint64_t pid = 0;
  for (char c : rest.substr(0, underscore)) {
    if (c < '0' || c > '9') return std::nullopt;
    pid = pid * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so a long number can neither overflow the sum nor the cast to
    // `pid_t`.
    if (pid > 2'147'483'647) return std::nullopt;
  }
  // Signalling process 0 addresses the caller's own group, which would look alive.
  if (pid == 0) return std::nullopt;
  std::string_view tag = rest.substr(underscore + 1);
  if (tag.starts_with("0x")) tag.remove_prefix(2);
  if (tag.empty()) return std::nullopt;
  for (char c : tag) {
    if (!is_hex(c)) return std::nullopt;
  }
  return static_cast<pid_t>(pid);
}

std::expected<std::size_t, std::error_code> clean(const fs::path& root,
                                                  const std::function<bool(pid_t)>& alive_or_unknown) {
  std::error_code error;
  (void)fs::status(root, error);
  if (error) return 0;  // nothing to clean
  const auto linked = linked_on_the_way(root);
  if (!linked) return std::unexpected(linked.error());
  if (*linked) return 0;
  Walk run{alive_or_unknown};
  auto walked = walk(root, 0, run);
  // Bundles removed before the error stay removed, though their number is not reported.
  if (!walked) return std::unexpected(walked.error());
  return run.removed;
}

}  // namespace cache_cleanup
}  // namespace talvorin::ondevice::engine
