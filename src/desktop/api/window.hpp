// A native window of the application with the web view it hosts, seen without the toolkit.
// Every method must be called on the main thread; window work never happens elsewhere.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"

namespace talvorin::desktop::api {

// Success, or the toolkit's failure as an internal WorkspaceError carrying the framework's text.
using Outcome = Status;

class Window {
 public:
  virtual ~Window() = default;

  virtual const std::string& label() const = 0;

  virtual Outcome show() = 0;
  virtual Outcome hide() = 0;
  virtual Outcome minimise() = 0;
  virtual Outcome unminimise() = 0;
  virtual Outcome set_focus() = 0;
  // Asks the window to close; the request passes through the window-event handler first.
  virtual Outcome request_close() = 0;

  virtual Result<bool> is_visible() const = 0;
  // Whether the window has the keyboard focus / is minimised; a window that cannot tell fails.
  virtual Result<bool> is_focused() const { return std::unexpected(WorkspaceError::internal("focus is unknown")); }
  virtual Result<bool> is_minimised() const {
    return std::unexpected(WorkspaceError::internal("minimised state is unknown"));
  }
  virtual Result<bool> is_fullscreen() const = 0;
  virtual Result<bool> is_decorated() const = 0;
  virtual Outcome set_decorations(bool decorated) = 0;
  // The overlay title-bar look: the page drawn under a transparent title bar.
  virtual Outcome set_overlay_title_bar() = 0;
  // Whether the window's theme is dark; none when the theme cannot be told.
  virtual std::optional<bool> dark_theme() const = 0;
  // The page's own appearance for the toolkit's parts of the window (title bar, open menus): dark,
  // light, or none for the desktop's own.
  virtual Outcome set_dark_theme(std::optional<bool> /*dark*/) { return {}; }

  // Runs `script` in the window's page (fire and forget); an error when it cannot be sent.
  virtual Outcome evaluate_script(std::string_view script) = 0;
};

}  // namespace talvorin::desktop::api
