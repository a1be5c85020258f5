// What a preparation receipt knows of a compiled-model cache: where it lies and the namespace of
// the running system, the witness of the compiled bundles that existed when the models were
// prepared, and the health check against that witness. Synchronous file-system work for the
// blocking pool; no shared state. Nothing here follows a symbolic link on the cache path.
//
// Our speech engines keep no compiled form of their models on disk: they read the model files
// as they are. There is therefore no cache location on this platform (`speech_cache_location`
// gives none), receipts carry no witness and nothing is ever found in need of repair; the checks
// stay for an engine that does keep one.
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

// A cache root and the namespace folder of the running system inside it.
struct CacheLocation {
  std::filesystem::path root;
  std::string name_space;
};

// None: the speech engines compile nothing to disk.
std::optional<CacheLocation> speech_cache_location();
bool valid_namespace(std::string_view name);

struct CacheWitness {
  std::string os_build;              // the namespace at capture time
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
