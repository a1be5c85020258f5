// What a preparation receipt knows of the worker's compiled-model cache: the cache root, the
// kernel release that namespaces it, the witness of the compiled bundles that existed when
// the models were prepared, and the health check against that witness. Synchronous
// file-system work for the blocking pool; no shared state. Nothing here follows a symbolic
// link on the cache path.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace talvorin::ondevice::models::compiled_cache {

// $HOME/.cache, then the worker's own folder (only HOME reaches the worker). Each kernel
// release has its folder below, holding "bundlecache" with the compiled bundles.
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

}  // namespace talvorin::ondevice::models::compiled_cache
