// The generated application context: names, windows "main" and "splash", the page's content
// security policy, the embedded page, the worker binary, updater settings and permissions.
#pragma once

#include <vector>

#include "desktop/api/context.hpp"

namespace talvorin::desktop::context {

// Builds the context; deep inside, so callers run it on a thread with a large stack.
api::AppContext inner();

std::vector<api::Asset> web_assets();

}  // namespace talvorin::desktop::context
