/*
 * Holds the worker's compiled-in property table, reads the version entry from it, and lets
 * EngineVersion cache that version or end the process when there is none.
 */
#include "engine/bundle_info.hpp"

#include <array>
#include <unistd.h>

#include "platform/log/log.hpp"

namespace speech::engine {
namespace {

constexpr std::array kBundleInfo{
    BundleEntry{"CFBundleExecutable", "talvorin-speech"},
    BundleEntry{"CFBundleName", "Talvorin Speech"},
    BundleEntry{"CFBundleVersion", "0.18.3"},
    BundleEntry{"CFBundlePackageType", "TOOL"},
    BundleEntry{"NSMicrophoneUsageDescription",
                "Talvorin records therapy sessions on this computer when you start a recording."},
    BundleEntry{"CFBundleIdentifier", "app.talvorin.speech"},
};

}  // namespace

std::span<const BundleEntry> bundle_info() { return kBundleInfo; }

std::optional<std::string> bundle_version(std::span<const BundleEntry> table) {
  // An empty version entry is passed over, so a later non-empty one would still be found.
  for (const auto& entry : table)
    if (entry.key == "CFBundleVersion" && !entry.value.empty()) return std::string{entry.value};
  return std::nullopt;
}

const std::string& EngineVersion::get() {
  if (!version_) {
    version_ = bundle_version(table_);
    if (!version_) {
      // Logged first, since _exit runs no destructors or atexit handlers.
      talvorin::platform::log::error("bundle has no CFBundleVersion");
      ::_exit(2);
    }
  }
  return *version_;
}

}  // namespace speech::engine
