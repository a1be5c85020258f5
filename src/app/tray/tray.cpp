/*
 * Draws the status icon in code, builds the status item with its menu, and turns recording states
 * into the item's title. Setup comes first: it registers the menu, creates the item and raises the
 * built flag, which on_window_event later reads to choose between hiding and minimising the main
 * window. Recording updates arrive as a state or as a page snapshot, and both end in
 * recording_state, which formats the title and posts the change to the main thread.
 */
#include "app/tray/tray.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "app/shortcuts/shortcuts.hpp"
#include "platform/log/log.hpp"

namespace talvorin::app::tray {
namespace {

// A ring with a centred dot, anti-aliased by coverage, inside a transparent margin.
desktop::api::RgbaImage draw_mark() {
  desktop::api::RgbaImage image{128, 128, std::vector<std::uint8_t>(128 * 128 * 4, 0)};
  // Opacity of a pixel at a given distance from the centre, with each edge blended over one pixel:
  // at distance 56 the ring's outer edge gives 56 - 56 + 0.5 = 0.5, stored as alpha 128.
  auto coverage = [](double distance, double inner, double outer) {
    double in = std::clamp(distance - inner + 0.5, 0.0, 1.0);
    double out = std::clamp(outer - distance + 0.5, 0.0, 1.0);
    return std::min(in, out);
  };
  for (int y = 0; y < 128; ++y) {
    for (int x = 0; x < 128; ++x) {
      double d = std::hypot(x + 0.5 - 64.0, y + 0.5 - 64.0);
      // The inner bound of -1 keeps the inward term at 1 for every distance from zero up, which
      // makes the second shape a filled dot instead of a ring.
      double a = std::max(coverage(d, 44.0, 56.0), coverage(d, -1.0, 20.0));
      std::uint8_t* p = &image.pixels[static_cast<size_t>(y * 128 + x) * 4];
      p[0] = p[1] = p[2] = 0;
      p[3] = static_cast<std::uint8_t>(std::lround(a * 255.0));
    }
  }
  return image;
}

std::string two_digits(long long n) {
  char buffer[24];
  std::snprintf(buffer, sizeof buffer, "%02lld", n);
  return buffer;
}

}  // namespace

const desktop::api::RgbaImage& status_bitmap() {
  static const desktop::api::RgbaImage bitmap = draw_mark();
  return bitmap;
}

desktop::api::RgbaImage status_icon_from(const desktop::api::RgbaImage& bitmap, bool dark) {
  // The bounds start inverted, so an image with no visible pixel leaves max_x at -1 and yields an
  // empty result. For the drawn mark the visible columns run from 8 to 119, giving a width of 112.
  int min_x = bitmap.width, min_y = bitmap.height, max_x = -1, max_y = -1;
  for (int y = 0; y < bitmap.height; ++y) {
    for (int x = 0; x < bitmap.width; ++x) {
      if (bitmap.pixels[static_cast<size_t>(y * bitmap.width + x) * 4 + 3] == 0) continue;
      min_x = std::min(min_x, x);
      max_x = std::max(max_x, x);
      min_y = std::min(min_y, y);
      max_y = std::max(max_y, y);
    }
  }
  desktop::api::RgbaImage out;
  if (max_x < 0) return out;
  out.width = max_x - min_x + 1;
  out.height = max_y - min_y + 1;
  out.pixels.reserve(static_cast<size_t>(out.width * out.height) * 4);
  std::uint8_t tone = dark ? 255 : 24;
  for (int y = min_y; y <= max_y; ++y) {
    for (int x = min_x; x <= max_x; ++x) {
      std::uint8_t alpha = bitmap.pixels[static_cast<size_t>(y * bitmap.width + x) * 4 + 3];
      out.pixels.insert(out.pixels.end(), {tone, tone, tone, alpha});
    }
  }
  return out;
}

desktop::api::RgbaImage status_icon(bool dark) { return status_icon_from(status_bitmap(), dark); }

std::string recording_title(startup::RecordingActivity activity, double duration_seconds) {
  using startup::RecordingActivity;
  if (activity == RecordingActivity::Idle) return "";
  if (activity == RecordingActivity::Paused) return "Paused";
  // A NaN or infinite value has no defined conversion to an integer, so it counts as zero, as does
  // a negative one.
  long long seconds = 0;
  if (std::isfinite(duration_seconds) && duration_seconds > 0)
    seconds = static_cast<long long>(std::floor(duration_seconds));
  std::string elapsed;
  if (seconds < 3600) {
    elapsed = two_digits(seconds / 60) + ":" + two_digits(seconds % 60);
  } else {
    // From one hour on, the hours lead without padding: 3725.9 seconds floors to 3725 and reads
    // 1:02:05.
    elapsed = std::to_string(seconds / 3600) + ":" + two_digits(seconds / 60 % 60) + ":" + two_digits(seconds % 60);
  }
  // Finishing has no text of its own and lands here too, so the title keeps its recording form.
  return "\u25CF Recording " + elapsed;
}

Status setup(desktop::api::AppHandle& app) {
  struct Row {
    const char* id;
    const char* label;
    const char* action;
  };
  const Row rows[] = {
      {"talvorin-show", "Open", "show"},    {"talvorin-new-session", "New session", "newSession"},
      {nullptr, nullptr, nullptr},          {"talvorin-settings", "Settings", "settings"},
      {"talvorin-about", "About", "about"}, {nullptr, nullptr, nullptr},
      {"talvorin-quit", "Quit", "quit"},
  };
  std::vector<desktop::api::MenuEntry> entries;
  for (const Row& row : rows) {
    if (row.id == nullptr) {
      entries.push_back(desktop::api::MenuEntry::separator());
      continue;
    }
    entries.push_back(desktop::api::MenuEntry::plain(row.id, row.label, TRY(shortcuts::accelerator(row.action))));
  }
  std::shared_ptr<desktop::api::Menu> menu = TRY(app.build_menu(entries));
  app.state().manage(std::make_shared<TrayMenu>(TrayMenu{menu}));

  bool dark = false;
  if (auto main = app.window("main")) dark = main->dark_theme().value_or(false);

  desktop::api::StatusItemSpec spec{std::string(kStatusItemId), status_icon(dark), true, "Talvorin", menu, true};
  auto item = app.create_status_item(spec);
  if (!item) {
    // A desktop without a status area is no fault: closing the window then minimises it.
    if (item.error().code() == core::ipc::WorkspaceErrorCode::NotFound) {
      platform::log::info("status icon not shown: this desktop has no status area");
    } else {
      platform::log::warning("status icon unavailable code={}", item.error().code());
    }
    return {};
  }
  // Set after creation has succeeded, because on_window_event hides the window only when this flag
  // is true.
  if (auto tray = app.state().try_get<TrayState>()) tray->built.store(true);
  return {};
}

void recording_state(desktop::api::AppHandle& app, startup::RecordingActivity activity, double duration_seconds) {
  std::string title = recording_title(activity, duration_seconds);
  // The title is copied into the task while app is held by reference, so app must outlive the
  // queued task. The item is looked up when the task runs, and a missing one is ignored.
  app.post_to_main([&app, title] {
    auto item = app.status_item(kStatusItemId);
    if (!item) return;
    if (!item->set_title(title)) platform::log::warning("recording tray title could not be updated");
  });
}

void recording_snapshot(desktop::api::AppHandle& app, const nlohmann::ordered_json& snapshot) {
  if (!snapshot.is_object()) return;
  const auto phase = snapshot.find("phase");
  if (phase == snapshot.end() || !phase->is_string()) return;
  const std::string& name = phase->get_ref<const std::string&>();
  startup::RecordingActivity activity;
  if (name == "Idle") {
    activity = startup::RecordingActivity::Idle;
  } else if (name == "Recording") {
    activity = startup::RecordingActivity::Recording;
  } else if (name == "Paused") {
    activity = startup::RecordingActivity::Paused;
  } else if (name == "Finishing") {
    activity = startup::RecordingActivity::Finishing;
  } else {
    return;
  }
  const auto duration = snapshot.find("durationSeconds");
  // A missing or non-numeric duration becomes 0, so the state still shows, with 00:00 while
  // recording.
  const double seconds = duration != snapshot.end() && duration->is_number() ? duration->get<double>() : 0.0;
  recording_state(app, activity, seconds);
}

void on_window_event(desktop::api::AppHandle& app, desktop::api::Window& window, desktop::api::WindowEvent& event) {
  if (window.label() != "main" || event.kind != desktop::api::WindowEventKind::CloseRequested) return;
  // Set before the window is touched, so the close stays refused even when hiding or minimising
  // fails.
  event.prevent_close = true;
  auto tray = app.state().try_get<TrayState>();
  auto item = app.status_item(kStatusItemId);
  // Hiding is only safe while a status-area host shows the item the clinician needs to get back.
  bool hide = tray && tray->built.load() && item && item->shown_by_host();
  auto outcome = hide ? window.hide() : window.minimise();
  if (!outcome) platform::log::warning("workspace could not be hidden code={}", outcome.error().code());
}

}  // namespace talvorin::app::tray
