// The embedded shortcut manifest (JSON): `actions` and `desktopActions`, each an object from
// action identifier to {label, href?, shortcut {code, key, mod?, shift?, alt?}}.
#pragma once

#include <string_view>

namespace talvorin::app::shortcuts {

std::string_view manifest();

}  // namespace talvorin::app::shortcuts
