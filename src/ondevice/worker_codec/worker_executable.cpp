/*
 * Finds the worker program by looking in the folder of the running executable, without searching
 * PATH. An unknown own path and a missing worker give different errors.
 */
#include "ondevice/worker_codec/worker_executable.hpp"

#include <system_error>

namespace talvorin::ondevice::worker_codec {

Result<std::filesystem::path> resolve_worker_executable_beside(
    const std::optional<std::filesystem::path>& own_executable) {
  if (!own_executable) return std::unexpected(WorkspaceError::internal("Could not locate the application."));
  if (own_executable->has_parent_path()) {
    const auto folder = own_executable->parent_path();
    for (std::string_view name : {kWorkerTripleName, kWorkerPlainName}) {
      std::error_code error;
      const auto candidate = folder / name;
      // The overload taking an error code does not throw when the file can't be examined; it
      // returns false, and the next name is tried.
      if (std::filesystem::is_regular_file(candidate, error)) return candidate;
    }
  }
  return std::unexpected(
      WorkspaceError::model_unavailable("The speech engine is missing from this build of Talvorin."));
}

Result<std::filesystem::path> resolve_worker_executable() {
  std::error_code error;
  // On Linux this link names the running program's file, whatever the working directory or
  // argv[0].
  const auto own = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error || own.empty()) return resolve_worker_executable_beside(std::nullopt);
  return resolve_worker_executable_beside(own);
}

}  // namespace talvorin::ondevice::worker_codec
