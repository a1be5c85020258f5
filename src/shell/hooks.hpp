// Seams the services fill in through managed state during setup: session audio for the media
// scheme and the app lock's record of window focus. Until one is registered the shell does
// without it. Called on the threads named below.
#pragma once

#include <functional>
#include <memory>

#include "desktop_api/app_handle.hpp"
#include "desktop_api/page_load.hpp"
#include "desktop_api/uri_scheme.hpp"

namespace talvorin::shell {

// Answers one media request; called on the main thread, must move its work elsewhere and return.
struct MediaRoute {
  std::function<void(desktop::AppHandle&, desktop::SchemeRequest, std::shared_ptr<desktop::SchemeResponder>)> respond;
};

// Sees every window event first (main thread).
struct WindowActivity {
  std::function<void(desktop::AppHandle&, desktop::Window&, desktop::WindowEvent&)> on_window_event;
};

}  // namespace talvorin::shell
