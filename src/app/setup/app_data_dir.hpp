// The application-data folder: the XDG data folder of the bundle identifier.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::app::setup {

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/<identifier>; an internal error when neither can be used.
Result<std::filesystem::path> app_data_dir(std::string_view bundle_identifier);

}  // namespace talvorin::app::setup
