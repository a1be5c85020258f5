/*
 * Works out the data folder's path from the environment; it neither creates the folder nor checks
 * that it exists.
 */
#include "app/setup/app_data_dir.hpp"

#include <cstdlib>

#include "domain/errors/app_setup_error.hpp"

namespace talvorin::app::setup {

Result<std::filesystem::path> app_data_dir(std::string_view bundle_identifier) {
  // The identifier must be a single folder name: "a/b" would add a level, and ".." would climb out
  // of the base.
  if (bundle_identifier.empty() || bundle_identifier.find('/') != std::string_view::npos || bundle_identifier == "." ||
      bundle_identifier == "..") {
    return domain::fail(domain::AppSetupError::DataFolderUnnamed);
  }
  if (const char* data_home = std::getenv("XDG_DATA_HOME"); data_home != nullptr) {
    std::filesystem::path base(data_home);
    // An empty or relative value is passed over, and HOME is tried next.
    if (base.is_absolute()) return base / bundle_identifier;
  }
  if (const char* home = std::getenv("HOME"); home != nullptr) {
    std::filesystem::path base(home);
    if (base.is_absolute()) return base / ".local" / "share" / bundle_identifier;
  }
  return domain::fail(domain::AppSetupError::DataFolderUnknown);
}

}  // namespace talvorin::app::setup
