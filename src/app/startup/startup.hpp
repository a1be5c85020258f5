// Start-up windows and the hand-off from the splash to the workspace window, plus the window
// chrome of the workspace window (recording focus and licences dialog hide its controls).
// `Startup` is one managed object shared by every caller: the splash instant and the licences
// pair each sit under their own mutex (never both held; GUARDED_BY, checked by clang's build);
// the flags are atomics; the splash's minimum is set before the object is shared and never
// changes. Window work runs on the main thread; commands answer through a completion callback.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/base/thread_annotations.hpp"
#include "desktop/api/app_handle.hpp"
#include "desktop/api/page_load.hpp"
#include "core/ipc/workspace_error.hpp"

namespace talvorin::app::startup {

using std::chrono::milliseconds;

inline constexpr milliseconds kSplashMinimum{3000};
inline constexpr milliseconds kMainLoadFallback{6000};
inline constexpr milliseconds kSetupFallback{20000};

inline constexpr std::string_view kMainLabel = "main";
inline constexpr std::string_view kSplashLabel = "splash";
inline constexpr std::string_view kMainWindowOnly = "Workspace commands are only available from the main window.";
inline constexpr std::string_view kChromeFailure = "The window controls could not be updated.";

struct Startup {
  // How long the splash stays up at least (test builds may shorten it: see `run`).
  milliseconds splash_minimum = kSplashMinimum;
  mutable core::base::Mutex splash_mutex;
  std::optional<std::chrono::steady_clock::time_point> splash_shown_at GUARDED_BY(splash_mutex);
  mutable core::base::Mutex license_mutex;
  std::uint32_t license_epoch GUARDED_BY(license_mutex) = 0;
  bool license_open GUARDED_BY(license_mutex) = false;
  std::atomic<bool> revealed{false};
  std::atomic<bool> page_ready{false};
  std::atomic<bool> recording_focus{false};

  // Nothing before the splash was seen visible; else what is left of the minimum, at least zero.
  std::optional<milliseconds> visible_time_remaining(std::chrono::steady_clock::time_point now) const;
  // Controls hidden: the recording focus view or the licences dialog takes the whole window.
  bool controls_hidden() const;
};

using Completion = std::function<void(Status)>;

void on_page_load(desktop::api::AppHandle& app, const desktop::api::PageLoadEvent& event);
void on_window_event(desktop::api::AppHandle& app, desktop::api::Window& window, desktop::api::WindowEvent& event);
void request_handoff(desktop::api::AppHandle& app);
void reveal_after(desktop::api::AppHandle& app, milliseconds delay);
void reveal_workspace(desktop::api::AppHandle& app);
void focus_workspace(desktop::api::AppHandle& app);

// Command bodies; the page is refused with unauthorized_window outside the main window.
Status complete_startup(desktop::api::AppHandle& app, std::string_view window_label);
Result<std::uint32_t> license_window_epoch(desktop::api::AppHandle& app, std::string_view window_label);
void set_license_window(desktop::api::AppHandle& app, std::string_view window_label, bool open, std::uint32_t epoch,
                        Completion done);
void set_recording_focus(desktop::api::AppHandle& app, std::string_view window_label, bool focused, Completion done);

// Brings the workspace window's decorations in line with the flags; `done` runs on the main thread.
void apply_window_chrome(desktop::api::AppHandle& app, Completion done);

// The page's appearance ("system", "light" or "dark") for the main window's title bar and the
// toolkit's menus, so they match the page.
void set_window_appearance(desktop::api::AppHandle& app, std::string_view window_label, std::string_view appearance,
                           Completion done);
// The same in the background, logging a failure.
void reconcile_window_chrome(desktop::api::AppHandle& app);
// Called when a recording snapshot is published to the page: an idle one ends the focus view.
void on_recording_published(desktop::api::AppHandle& app, bool idle);

}  // namespace talvorin::app::startup
