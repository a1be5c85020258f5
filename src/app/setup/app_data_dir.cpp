#include "app/setup/app_data_dir.hpp"

#include <cstdlib>

namespace talvorin::app::setup {

Result<std::filesystem::path> app_data_dir(std::string_view bundle_identifier) {
  if (bundle_identifier.empty() || bundle_identifier.find('/') != std::string_view::npos || bundle_identifier == "." ||
      bundle_identifier == "..") {
    return std::unexpected(WorkspaceError::internal("The application identifier cannot name a data folder."));
  }
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr) {
    std::filesystem::path base(data_home);
    if (base.is_absolute()) return base / bundle_identifier;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    std::filesystem::path base(home);
    if (base.is_absolute()) return base / ".local" / "share" / bundle_identifier;
  }
  return std::unexpected(
      WorkspaceError::internal("The application data folder is unknown: set HOME or XDG_DATA_HOME."));
}

}  // namespace talvorin::app::setup
