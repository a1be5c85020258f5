// Events the framework reports about windows and their pages, handed to the application's hooks
// on the main thread.
#pragma once

#include <string>

namespace talvorin::desktop::api {

enum class PageLoadPhase { Started, Finished };

struct PageLoadEvent {
  std::string window_label;
  PageLoadPhase phase = PageLoadPhase::Started;
};

enum class WindowEventKind { CloseRequested, Resized, Focused, Unfocused, Destroyed };

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  // A close-request handler sets this to keep the window open.
  bool prevent_close = false;
};

enum class RunEventKind { ExitRequested, Exit, Reopen };

struct RunEvent {
  RunEventKind kind = RunEventKind::Exit;
  int exit_status = 0;
  // An exit-requested handler sets this to keep the application running.
  bool prevent_exit = false;
};

}  // namespace talvorin::desktop::api
