// Seams the services fill in through managed state during setup: session audio for the media
// scheme and the app lock's record of window focus. Until one is registered the shell does
// without it. Called on the threads named below.
#pragma once

#include <functional>
#include <memory>

#include "desktop/api/app_handle.hpp"
#include "desktop/api/page_load.hpp"
#include "desktop/api/uri_scheme.hpp"

namespace talvorin::app::shell {

// Answers one media request; called on the main thread, must move its work elsewhere and return.
struct MediaRoute {
  std::function<void(desktop::api::AppHandle&, desktop::api::SchemeRequest,
                     std::shared_ptr<desktop::api::SchemeResponder>)>
      respond;
};

// Sees every window event first (main thread).
struct WindowActivity {
  std::function<void(desktop::api::AppHandle&, desktop::api::Window&, desktop::api::WindowEvent&)> on_window_event;
};

}  // namespace talvorin::app::shell
