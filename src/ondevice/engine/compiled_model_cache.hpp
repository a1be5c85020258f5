// The engine worker's compiled-model cache: where it lives and the sweep of half-written bundles
// left by worker processes that no longer run. Only `HOME` reaches the worker, so the root is the
// default per-user cache folder under it; below it lie namespace folders (the kernel release), model
// folders and the compiled bundles. A bundle being written is named
// "<prefix>.tmp.<pid>_<hex tag>.bundle" after the process writing it.
// Stateless; callable from any thread; nothing is ever removed through a symbolic link.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/types.h>

namespace talvorin::ondevice::engine {

inline constexpr std::string_view kWorkerBundleIdentifier = "app.talvorin.speech";

// $HOME/.cache/app.talvorin.speech; none without a home.
std::optional<std::filesystem::path> compiled_model_cache_folder(const std::optional<std::string>& home);

// False only when the process certainly does not exist.
bool process_is_alive_or_unknown(pid_t pid);

namespace cache_cleanup {

// The writing process of a temporary bundle name; none for any other name.
std::optional<pid_t> orphan_pid(std::string_view name);

// Removes the temporary bundles, three levels down, whose process is gone (asked twice, the second
// time right before the removal); keeps every other entry. A root reached through a symbolic link
// anywhere on its path, or missing, removes nothing. Bounded: 32 namespace entries, 1,024 model
// entries and 256 bundle entries per folder, 4,096 entries in all, 32 removals per run.
// The number removed, or the first file-system error.
std::expected<std::size_t, std::error_code> clean(const std::filesystem::path& root,
                                                  const std::function<bool(pid_t)>& alive_or_unknown);

}  // namespace cache_cleanup
}  // namespace talvorin::ondevice::engine
