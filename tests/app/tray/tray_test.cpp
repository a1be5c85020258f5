/*
 * Checks the status item's title, icon and menu, and what happens when the workspace is closed or
 * a menu action is chosen. setup builds the menu and the item, and succeeds even when the desktop
 * cannot show one. Whether an item is really on show then decides if a closed workspace is hidden
 * or only minimised. Menu actions arrive as ids at handle_menu_event, which passes them to the
 * main page as a script or, for quit, asks the app to exit.
 */
#include "app/tray/tray.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "fakes/fake_desktop.hpp"
#include "app/menu/menu.hpp"
#include "app/startup/startup.hpp"

namespace talvorin::app::tray {
namespace {

using startup::RecordingActivity;

TEST(Tray, RecordingTitle) {
  struct Case {
    RecordingActivity activity;
    double seconds;
    const char* want;
  };
  // Seconds are cut, not rounded: 247.9 becomes 247, which is 4 min 7 s. An hour part appears from
  // 3600 on, so 3847 reads 1:04:07. Negative, NaN and infinite times show 00:00; converting NaN or
  // infinity to an integer is undefined in C++, so they have to be caught first. Finishing still
  // reads as recording.
  const Case cases[] = {
      {RecordingActivity::Idle, 12, ""},
      {RecordingActivity::Paused, 12, "Paused"},
      {RecordingActivity::Recording, 247.9, "\u25CF Recording 04:07"},
      {RecordingActivity::Recording, 3599, "\u25CF Recording 59:59"},
      {RecordingActivity::Finishing, 3600, "\u25CF Recording 1:00:00"},
      {RecordingActivity::Recording, 3847, "\u25CF Recording 1:04:07"},
      {RecordingActivity::Recording, -5, "\u25CF Recording 00:00"},
      {RecordingActivity::Recording, std::nan(""), "\u25CF Recording 00:00"},
      {RecordingActivity::Recording, std::numeric_limits<double>::infinity(), "\u25CF Recording 00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(recording_title(c.activity, c.seconds), c.want);
  }
}

TEST(Tray, StatusIconIsCroppedAndRecoloured) {
  // Starts fully transparent. The two pixels set below, (1,0) and (2,1), span columns 1 to 2 and
  // rows 0 to 1, which is the 2 by 2 area that must remain.
  desktop::api::RgbaImage bitmap{4, 3, std::vector<std::uint8_t>(4 * 3 * 4, 0)};
  auto set = [&](int x, int y, std::uint8_t alpha) {
    // Pixels lie row by row, four bytes each: (2,1) is pixel 1 * 4 + 2 = 6 and starts at byte 24.
    std::uint8_t* p = &bitmap.pixels[static_cast<size_t>(y * 4 + x) * 4];
    p[0] = 200, p[1] = 10, p[2] = 90, p[3] = alpha;
  };
  set(1, 0, 255);
  set(2, 1, 7);
  for (bool dark : {true, false}) {
    SCOPED_TRACE(dark);
    auto icon = status_icon_from(bitmap, dark);
    ASSERT_EQ(icon.width, 2);  // transparent first and last columns and last row cut away
    ASSERT_EQ(icon.height, 2);
    // The source colour is replaced by one tone, light for a dark theme and dark for a light one.
    // Alpha alone carries over, and a value as faint as 7 still counts as visible when cropping.
    std::uint8_t tone = dark ? 255 : 24;
    EXPECT_EQ(icon.pixels, (std::vector<std::uint8_t>{tone, tone, tone, 255, tone, tone, tone, 0,  //
                                                      tone, tone, tone, 0, tone, tone, tone, 7}));
  }
  auto real = status_icon(false);
  EXPECT_GT(real.width, 0);
  EXPECT_LE(real.width, 128);
}

// Registers the state that the tray and menu handlers look up. Tests that need a different setup
// result for each case build their own app, so that nothing carries over from one case to the
// next.
struct TrayFixture : ::testing::Test {
  testing::FakeApp app;
  std::shared_ptr<testing::FakeWindow> main = app.add_window("main");
  std::shared_ptr<TrayState> tray = std::make_shared<TrayState>();
  TrayFixture() {
    app.state().manage(tray);
    app.state().manage(std::make_shared<startup::Startup>());
  }
};

TEST_F(TrayFixture, SetupBuildsTheStatusMenuAndItem) {
  // Has to come before setup, which picks the icon's tone from the window's theme.
  main->dark = true;
  ASSERT_TRUE(setup(app).has_value());
  EXPECT_TRUE(tray->built);
  ASSERT_TRUE(app.last_spec.has_value());
  EXPECT_EQ(app.last_spec->id, "talvorin-status");
  EXPECT_EQ(app.last_spec->tooltip, "Talvorin");
  EXPECT_EQ(app.last_spec->icon.pixels[0], 255);  // white on a dark theme
  // The fixture registers no TrayMenu, so finding one shows that setup has published the menu in
  // the app's state.
  auto menu = app.state().try_get<TrayMenu>();
  ASSERT_TRUE(menu);
  auto entries = menu->menu->entries().value();
  // Joining id and accelerator lets one comparison cover order, separators and shortcuts.
  std::vector<std::string> ids;
  for (const auto& e : entries)
    ids.push_back(e.kind == desktop::api::MenuEntryKind::Separator ? "-" : e.id + " " + e.accelerator);
  EXPECT_EQ(ids, (std::vector<std::string>{"talvorin-show CmdOrCtrl+Shift+O", "talvorin-new-session CmdOrCtrl+N", "-",
                                           "talvorin-settings CmdOrCtrl+,", "talvorin-about CmdOrCtrl+Shift+A", "-",
                                           "talvorin-quit CmdOrCtrl+Q"}));
  recording_state(app, RecordingActivity::Paused, 3);
  app.drain();
  EXPECT_EQ(app.status->title, "Paused");
}

TEST(Tray, ADesktopWithoutAStatusAreaIsToldApartFromAFailure) {
  struct Case {
    const char* name;
    bool absent;
    const char* logged;
  };
  const Case cases[] = {
      {"no status area", true, "info: status icon not shown: this desktop has no status area"},
      {"the item failed", false, "warning: status icon unavailable code=Internal"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeApp local;
    local.add_window("main");
    local.state().manage(std::make_shared<TrayState>());
    local.no_status_area = c.absent;
    local.refuse_status_item = !c.absent;
    ::testing::internal::CaptureStderr();
    // Both cases succeed: a missing status item must not stop the app from starting.
    ASSERT_TRUE(setup(local).has_value());
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(logged.find(c.logged), std::string::npos) << logged;
    // The other level must be absent as well, so a desktop that simply has no status area does not
    // log a warning.
    EXPECT_EQ(logged.find(c.absent ? "warning: " : "info: "), std::string::npos) << logged;
  }
}

TEST_F(TrayFixture, ClosingTheWorkspaceHidesOrMinimises) {
  struct Case {
    const char* name;
    bool refuse_item;
    bool hosted;
    const char* want;
  };
  // Hiding is right only if something on screen can bring the window back. Without an item, or
  // with an item that no host displays, a hidden window would be out of reach, so it is minimised.
  const Case cases[] = {
      {"status item shown", false, true, "hide"},
      {"no status item", true, true, "minimise"},
      {"no status-area host", false, false, "minimise"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeApp local;
    auto window = local.add_window("main");
    auto state = std::make_shared<TrayState>();
    local.state().manage(state);
    local.refuse_status_item = c.refuse_item;
    ASSERT_TRUE(setup(local).has_value());
    // A refused item leaves `status` empty, hence the guard. The value is set after setup, so the
    // close handler has to ask for it at closing time and not rely on what setup saw.
    if (local.status) local.status->hosted = c.hosted;
    desktop::api::WindowEvent close{desktop::api::WindowEventKind::CloseRequested};
    on_window_event(local, *window, close);
    EXPECT_TRUE(close.prevent_close);
    EXPECT_EQ(window->calls, std::vector<std::string>{c.want});
    EXPECT_FALSE(local.exit_status.has_value());
  }
}

TEST_F(TrayFixture, NativeActionsReachThePageAndShowTheWorkspace) {
  // Refers to the registered object itself, so setting `revealed` below changes what the menu
  // handler sees.
  auto& startup_state = *app.state().try_get<startup::Startup>();
  // Before the hand-off: not shown early, yet the action is still handed over.
  menu::handle_menu_event(app, "talvorin-settings");
  EXPECT_FALSE(main->visible);
  ASSERT_EQ(main->scripts.size(), 1u);
  // The script stores the action as well as firing an event, so a page that attaches its listener
  // late can still find the action in the variable.
  EXPECT_EQ(main->scripts[0],
            "((action) => {\n  window.__talvorinNativeAction = action;\n"
            "  window.dispatchEvent(new Event('talvorin:native-action'));\n}\n)('settings');");
  startup_state.revealed = true;
  ASSERT_TRUE(main->hide());
  menu::handle_menu_event(app, "talvorin-new-session");
  EXPECT_TRUE(main->visible);
  EXPECT_NE(main->scripts.back().find("('newSession');"), std::string::npos);
  menu::handle_menu_event(app, "talvorin-quit");
  EXPECT_EQ(app.exit_requests, std::vector<int>{0});
  menu::handle_menu_event(app, "something-else");
  // Still two scripts: neither quit nor the unknown id was passed to the page.
  EXPECT_EQ(main->scripts.size(), 2u);
  auto entries = menu::app_menu("Talvorin").value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].label, "Talvorin");
  EXPECT_EQ(entries[0].children[0].label, "About Talvorin");
  EXPECT_EQ(entries[0].children[2].accelerator, "CmdOrCtrl+,");
}

}  // namespace
}  // namespace talvorin::app::tray
