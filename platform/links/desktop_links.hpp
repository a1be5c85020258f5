// Opens a link with the handler the desktop chose for its scheme (its settings, its portal), the way
// the user's other applications do, instead of a fixed program path. Stateless; callable from any
// thread; returns once the handler has been started (not when it has shown the page).
#pragma once

#include <string>

namespace talvorin::platform::links {

// False when the desktop has no handler for the link's scheme or the handler could not start.
bool open_with_desktop(const std::string& link);

}  // namespace talvorin::platform::links
