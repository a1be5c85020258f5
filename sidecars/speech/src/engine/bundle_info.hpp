// The worker's compiled-in property table and the speech engine version it declares; the
// desktop refuses a worker whose version differs from the one it expects.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace speech::engine {

struct BundleEntry {
  std::string_view key;
  std::string_view value;
};

std::span<const BundleEntry> bundle_info();

// The non-empty "CFBundleVersion" of the table, if any.
std::optional<std::string> bundle_version(std::span<const BundleEntry>);

// Resolved on first use and kept; when the table has no version the process ends at once with
// status 2 after one line on standard error.
class EngineVersion {
 public:
  explicit EngineVersion(std::span<const BundleEntry> table) : table_(table) {}
  const std::string& get();

 private:
  std::span<const BundleEntry> table_;
  std::optional<std::string> version_;
};

}  // namespace speech::engine
