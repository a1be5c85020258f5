// The worker's compiled-model cache: its root under the user's cache folder, the kernel
// release that namespaces it, the witness of compiled bundles a preparation receipt keeps,
// the health check against that witness, and the sweep of bundles left half-written by worker
// processes that have ended. Synchronous file-system work for the blocking pool; no shared
// state. Nothing here follows a symbolic link on the cache path.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvorin::speech::compiled_cache {

// $XDG_CACHE_HOME (when absolute) or $HOME/.cache, then the worker's own folder.
std::optional<std::filesystem::path> cache_root();
// The running kernel's release: a new kernel starts a new namespace.
std::optional<std::string> kernel_release();
bool valid_namespace(std::string_view name);

struct CacheWitness {
  std::string kernel;
  std::vector<std::string> bundles;  // "namespace/model/name.bundle", ascending byte order

  friend bool operator==(const CacheWitness&, const CacheWitness&) = default;
  nlohmann::ordered_json to_json() const;
  // Both keys required, no others.
  static std::optional<CacheWitness> from_json(const nlohmann::json& value);
};

enum class CacheHealth { Healthy, NeedsRepair, Unknown };

struct CacheFault {
  std::error_code code;
  std::string text;
};

std::expected<CacheWitness, CacheFault> capture(const std::filesystem::path& root, std::string_view name_space);
CacheHealth health(const std::filesystem::path& root, std::string_view name_space,
                   const std::optional<CacheWitness>& witness);

// The owner of a temporary bundle "prefix.tmp.<pid>_<hex>.bundle".
std::optional<std::int32_t> orphan_pid(std::string_view folder_name);
// False only when the process certainly does not exist.
bool process_is_alive_or_unknown(std::int32_t pid);

using Liveness = std::function<bool(std::int32_t)>;
// Removes temporary bundles of dead processes three levels down; the count, or the first error.
std::expected<std::uint64_t, std::error_code> clean(const std::filesystem::path& root, const Liveness& alive);

}  // namespace talvorin::speech::compiled_cache
