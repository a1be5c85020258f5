// Where the application keeps its data and which version it is; registered in managed state
// by the setup hook for the commands that report on them. Immutable.
#pragma once

#include <filesystem>
#include <string>

namespace talvorin::app::system_info {

struct AppStorage {
  std::filesystem::path data_dir;
  std::string app_version;
};

}  // namespace talvorin::app::system_info
