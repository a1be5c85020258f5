// Builds the desktop application and runs its event loop on the calling (main) thread.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::app::shell {

// Lets WebKit's WebDriver drive the application; never set otherwise.
inline constexpr std::string_view kAutomationFlag = "--automation";

// `args` are the process arguments after the program name. Returns when the loop ends; a loop
// ended with a non-zero status ends the process with that status.
Status run(std::span<const std::string> args);

}  // namespace talvorin::app::shell
