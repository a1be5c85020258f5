// The generated application context: names, windows "main" and "splash", the page's content
// security policy, the embedded page, the worker binary, updater settings and permissions.
#pragma once

#include <vector>

#include "desktop_api/context.hpp"

namespace talvorin::desktop_context {

// Builds the context; deep inside, so callers run it on a thread with a large stack.
desktop::AppContext inner();

std::vector<desktop::Asset> web_assets();

}  // namespace talvorin::desktop_context
