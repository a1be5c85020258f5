// The update settings of this build: the release host, the updater's key and the release key,
// and where the application is installed. Test builds read them from the environment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/updater/updater.hpp"

namespace talvorin::services::update {

struct UpdateSettings {
  std::optional<platform::updater::UpdaterSettings> updater;  // none: updates are not set up
  std::vector<std::uint8_t> release_public_key;               // raw ML-DSA-65 key
};

UpdateSettings update_settings_from_build(const std::string& app_version);
// The install root of the running copy: three folders up from an installed binary
// (<root>/<version>/bin/talvorin), otherwise ~/.local/lib/talvorin.
std::filesystem::path install_root();

}  // namespace talvorin::services::update
