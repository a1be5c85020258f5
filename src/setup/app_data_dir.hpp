// The application-data folder: the XDG data folder of the bundle identifier.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace talvorin::setup {

// $XDG_DATA_HOME/<identifier> when XDG_DATA_HOME is an absolute path, else
// $HOME/.local/share/<identifier>; an error text when neither can be used.
std::expected<std::filesystem::path, std::string> app_data_dir(std::string_view bundle_identifier);

}  // namespace talvorin::setup
