// The engine worker's compiled-model cache: where it lives and the sweep of bundles left by
// worker processes that no longer run. Only `HOME` reaches the worker, so the folder is the
// default per-user cache folder under it, namespaced by the kernel release (a compiled model
// is only valid for the kernel and drivers that built it). Stateless; callable from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace talvorin::speech {

inline constexpr std::string_view kWorkerBundleIdentifier = "app.talvorin.speech";

// $HOME/.cache/app.talvorin.speech/<kernel release>/bundlecache; none without a home.
std::optional<std::filesystem::path> compiled_model_cache_folder(const std::optional<std::string>& home);

// True when the process may still run (alive, or its state cannot be read).
bool process_is_alive_or_unknown(pid_t pid);

namespace cache_cleanup {

// Removes the "<name>-<pid>.bundle" folders whose process is gone; keeps the others. Does
// nothing when the folder is missing or is a symbolic link. The number removed, or the
// first I/O error.
std::expected<std::size_t, std::error_code> clean(const std::filesystem::path& folder,
                                                  const std::function<bool(pid_t)>& alive_or_unknown);

}  // namespace cache_cleanup
}  // namespace talvorin::speech
