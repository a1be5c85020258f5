// Where the speech worker program lives: beside the application's own executable.
#pragma once

#include <filesystem>

#include "ipc/workspace_error.hpp"

namespace talvorin::speech {

// The worker beside `own_executable` (the platform-suffixed name first, then the plain one).
Result<std::filesystem::path> resolve_worker_executable_beside(const std::filesystem::path& own_executable);
// The same beside this process's executable.
Result<std::filesystem::path> resolve_worker_executable();

}  // namespace talvorin::speech
