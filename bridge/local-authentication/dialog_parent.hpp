// The window the bridge's prompts stand over: without a window manager a dialog without a parent
// opens at the screen's corner.
#pragma once

#include <gtk/gtk.h>

namespace local_authentication {

// The application's largest visible top-level window, or null; main thread only.
GtkWindow* application_window();

}  // namespace local_authentication
