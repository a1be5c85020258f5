// The status item: its menu (shared identifiers with the application menu), its icon, the
// recording title, and keeping the application running when the workspace window is closed.
// Built once on the main thread at the end of setup; `TrayState` is an atomic flag.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/api/app_handle.hpp"
#include "desktop/api/page_load.hpp"
#include "desktop/api/status_item.hpp"
#include "core/ipc/workspace_error.hpp"
#include "app/startup/recording_probe.hpp"

namespace talvorin::app::tray {

inline constexpr std::string_view kStatusItemId = "talvorin-status";

struct TrayState {
  std::atomic<bool> built{false};
};

struct TrayMenu {
  std::shared_ptr<desktop::api::Menu> menu;
};

// The product's mark, 128 x 128 RGBA.
const desktop::api::RgbaImage& status_bitmap();
// Cuts away fully transparent edges and paints every pixel white (dark) or 24,24,24.
desktop::api::RgbaImage status_icon_from(const desktop::api::RgbaImage& bitmap, bool dark);
desktop::api::RgbaImage status_icon(bool dark);

// "" when idle, "Paused", else "● Recording " and the elapsed time.
std::string recording_title(startup::RecordingActivity activity, double duration_seconds);

// Builds the status menu and the status item; fails only when the menu cannot be built.
Status setup(desktop::api::AppHandle& app);
// Any thread: shows the recording's state in the status item's title.
void recording_state(desktop::api::AppHandle& app, startup::RecordingActivity activity, double duration_seconds);
// The same from a recording snapshot as the page is sent it ("phase", "durationSeconds"); a
// snapshot without a known phase changes nothing.
void recording_snapshot(desktop::api::AppHandle& app, const nlohmann::ordered_json& snapshot);
void on_window_event(desktop::api::AppHandle& app, desktop::api::Window& window, desktop::api::WindowEvent& event);

}  // namespace talvorin::app::tray
