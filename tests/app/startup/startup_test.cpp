/*
 * Drives the hand-off from the splash window to the workspace, and the commands that change the
 * window controls, on a fake app whose clock and timers the tests move by hand. Page loads, the
 * page reporting itself ready and fallback timers can each lead to a reveal, which waits until the
 * splash has been seen for its minimum time and happens once. The licence dialog and the recording
 * focus view share the main window's decorations, which come back when neither needs them hidden.
 * Queued work is drained before its results are read.
 */
#include "app/startup/startup.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_desktop.hpp"
#include "app/startup/recording_probe.hpp"

namespace talvorin::app::startup {
namespace {

using desktop::api::PageLoadEvent;
using desktop::api::PageLoadPhase;
using std::chrono::milliseconds;
using namespace std::chrono_literals;

struct Probe : RecordingProbe {
  RecordingActivity now = RecordingActivity::Idle;
  RecordingActivity activity() const override { return now; }
};

// Holds both windows and the shared state that the startup code looks up in the app. Members are
// initialised in the order they are declared, so `app` has to stay ahead of the windows that are
// created through it.
struct Fixture : ::testing::Test {
  testing::FakeApp app;
  std::shared_ptr<testing::FakeWindow> main = app.add_window("main");
  std::shared_ptr<testing::FakeWindow> splash = app.add_window("splash");
  std::shared_ptr<Startup> startup = std::make_shared<Startup>();
  std::shared_ptr<Probe> probe = std::make_shared<Probe>();

  Fixture() {
    app.state().manage(startup);
    app.state().manage<RecordingProbe>(probe);
  }

  // Drains right after the event, so that work posted by the handler is finished when a test looks
  // at the windows.
  void load(const char* label, PageLoadPhase phase) {
    on_page_load(app, PageLoadEvent{label, phase});
    app.drain();
  }
  // Lets the oldest armed timer run out, as its thread would.
  milliseconds fire() {
    // The timer is taken out of the list and the clock moved by its delay before the task runs, so
    // the task sees its wait as over. Timers that the task arms stay in the list for the test to
    // inspect.
    auto timer = app.take_timer();
    app.advance(timer.delay);
    timer.task();
    app.drain();
    return timer.delay;
  }
  // Turns a command that answers through a callback into a plain return value. The callback writes
  // to a local by reference, so the answer has to arrive before the drain ends. A command that
  // stays silent fails the has_value check, and the default Status merely lets the test carry on.
  Status run_chrome_command(const std::function<void(Completion)>& command) {
    std::optional<Status> result;
    command([&](Status s) { result = std::move(s); });
    app.drain();
    EXPECT_TRUE(result.has_value());
    return result.value_or(Status{});
  }
};

TEST_F(Fixture, PageMountedAfterTheSplashWaitsForItsMinimum) {
  load("splash", PageLoadPhase::Finished);
  EXPECT_TRUE(splash->visible);
  app.advance(1s);
  ASSERT_TRUE(complete_startup(app, "main").has_value());
  ASSERT_EQ(app.timers.size(), 1u);
  // The splash was seen at 0 s and the page was ready at 1 s, which leaves 2 s of the 3 s minimum.
  EXPECT_EQ(fire(), 2000ms);
  EXPECT_TRUE(startup->revealed);
  EXPECT_TRUE(main->visible);
  // The order matters: focus comes last because a hidden or minimised window cannot usefully take
  // it.
  EXPECT_EQ(main->calls, (std::vector<std::string>{"unminimise", "show", "focus"}));
  EXPECT_EQ(splash->close_requests, 1);
}

TEST_F(Fixture, AShortenedMinimumStillWaitsForTheSplashToBeSeen) {
  startup->splash_minimum = 0ms;
  ASSERT_TRUE(complete_startup(app, "main").has_value());
  // A minimum of zero does not remove the wait for the splash to appear. Without its load there is
  // no instant to count from, so no timer is armed yet.
  EXPECT_TRUE(app.timers.empty());
  load("splash", PageLoadPhase::Finished);
  ASSERT_EQ(app.timers.size(), 1u);
  EXPECT_EQ(fire(), 0ms);
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(splash->close_requests, 1);
}

TEST_F(Fixture, PageMountedBeforeTheSplashWaitsUntilTheSplashIsSeen) {
  ASSERT_TRUE(complete_startup(app, "main").has_value());
  EXPECT_TRUE(app.timers.empty());
  load("splash", PageLoadPhase::Finished);
  // The page was ready first, so here the splash load arms the timer, and with the full minimum,
  // as none of it has passed.
  ASSERT_EQ(app.timers.size(), 1u);
  EXPECT_EQ(fire(), 3000ms);
  EXPECT_TRUE(main->visible);
}

TEST_F(Fixture, FallbacksHonourTheSplashMinimumAndRevealOnce) {
  load("main", PageLoadPhase::Started);
  load("main", PageLoadPhase::Finished);
  ASSERT_EQ(app.timers.size(), 1u);
  EXPECT_EQ(app.timers[0].delay, kMainLoadFallback);
  // Taken out but not run yet, so that the splash can appear late, at 5 s, before this fallback
  // comes due.
  auto main_fallback = app.take_timer();
  app.advance(5s);
  load("splash", PageLoadPhase::Finished);  // splash seen only now
  app.advance(1s);                          // the 6 s fallback runs out 1 s later: postponed
  main_fallback.task();
  app.drain();
  EXPECT_FALSE(startup->revealed);
  ASSERT_EQ(app.timers.size(), 1u);
  // The splash was seen at 5 s and the fallback ran at 6 s, so 1 s of the 3 s minimum has passed.
  // Instead of revealing, it arms a new timer for the remaining 2 s.
  EXPECT_EQ(app.timers[0].delay, 2000ms);
  // Two attempts landing together: the window is shown once.
  reveal_after(app, kSetupFallback);
  auto first = app.take_timer();
  auto second = app.take_timer();
  // Moves the clock past both delays. Both tasks then run before the drain, so two reveal attempts
  // can be pending together, and the count of "show" calls proves that the second changes nothing.
  app.advance(20s);
  first.task();
  second.task();
  app.drain();
  EXPECT_TRUE(startup->revealed);
  EXPECT_EQ(std::count(main->calls.begin(), main->calls.end(), "show"), 1);
}

TEST_F(Fixture, SplashThatNeverLoadsDoesNotHoldTheWorkspaceBack) {
  // The instant at which the splash was seen stays unset here. That holds back complete_startup,
  // but it must not hold back a fallback, or a broken splash page would keep the workspace hidden.
  reveal_after(app, kSetupFallback);
  fire();
  EXPECT_TRUE(main->visible);
  EXPECT_EQ(splash->close_requests, 1);
  // A late splash load is ignored once revealed.
  load("splash", PageLoadPhase::Finished);
  EXPECT_FALSE(splash->visible);
}

TEST_F(Fixture, SplashNotReportedVisibleLeavesTheInstantUnset) {
  splash->hidden_from_screen = true;
  load("splash", PageLoadPhase::Finished);
  EXPECT_FALSE(startup->visible_time_remaining(app.now()).has_value());
  // With no instant recorded, a ready page arms no timer, just as when the splash has not loaded
  // at all.
  ASSERT_TRUE(complete_startup(app, "main").has_value());
  EXPECT_TRUE(app.timers.empty());
}

TEST_F(Fixture, ClosingTheSplashQuitsOnlyBeforeTheHandOff) {
  desktop::api::WindowEvent close{desktop::api::WindowEventKind::CloseRequested};
  on_window_event(app, *splash, close);
  EXPECT_EQ(app.exit_status, 0);
  // Cleared so that the check below cannot pick up the status left by the first close.
  app.exit_status.reset();
  // The hand-off itself asks the splash to close, so from here on a close request must not end the
  // app.
  startup->revealed = true;
  on_window_event(app, *splash, close);
  EXPECT_FALSE(app.exit_status.has_value());
}

TEST_F(Fixture, MissingOrRefusingWorkspaceWindowEndsWithStatusOne) {
  // With no workspace to show there is nothing to hand over to. A failing "show" and a missing
  // window both end the app with a failure status, instead of leaving it running with no window.
  main->failing = "show";
  reveal_after(app, 0ms);
  fire();
  EXPECT_EQ(app.exit_status, 1);
  app.main_closed = true;
  app.exit_status.reset();
  reveal_workspace(app);
  EXPECT_EQ(app.exit_status, 1);
}

TEST_F(Fixture, CompleteStartupFromTheSplashIsRefused) {
  auto refused = complete_startup(app, "splash");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "Workspace commands are only available from the main window.");
  // A refused call must not mark the page as ready, or the splash could set off the hand-off by
  // itself.
  EXPECT_FALSE(startup->page_ready);
}

TEST_F(Fixture, LicenceEpochCountsMainPageLoadsAndIgnoresStaleReports) {
  load("main", PageLoadPhase::Started);
  load("main", PageLoadPhase::Started);
  load("splash", PageLoadPhase::Started);
  load("main", PageLoadPhase::Started);
  // Three main page starts count and the splash load between them does not. The number tells one
  // load of the page from the next, so a report with an older number comes from a page that has
  // since been reloaded.
  EXPECT_EQ(license_window_epoch(app, "main").value(), 3u);
  EXPECT_EQ(license_window_epoch(app, "splash").error().code(), WorkspaceErrorCode::UnauthorizedWindow);

  ASSERT_TRUE(run_chrome_command([&](Completion done) { set_license_window(app, "main", true, 3, done); }));
  EXPECT_FALSE(main->decorated);
  int overlays = main->overlay_requests;
  // Epoch 2 belongs to an earlier load, so its `false` must not close the dialog opened under
  // epoch 3. The command still answers with success.
  ASSERT_TRUE(run_chrome_command([&](Completion done) { set_license_window(app, "main", false, 2, done); }));
  EXPECT_FALSE(main->decorated);  // stale: still open, yet the chrome was applied again
  EXPECT_EQ(std::count(main->calls.begin(), main->calls.end(), "decorations"), 2);
  // Applying the hidden state again asks for no new overlay, whereas restoring the controls after
  // the reload below adds one request.
  EXPECT_EQ(main->overlay_requests, overlays);

  // A reload closes the dialog and restores the controls in the background.
  load("main", PageLoadPhase::Started);
  app.drain();
  EXPECT_TRUE(main->decorated);
  EXPECT_EQ(main->overlay_requests, overlays + 1);
  EXPECT_EQ(license_window_epoch(app, "main").value(), 4u);
}

TEST_F(Fixture, RecordingFocusNeedsARecordingAndFollowsTheDialog) {
  auto refused = run_chrome_command([&](Completion done) { set_recording_focus(app, "main", true, done); });
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Conflict);
  EXPECT_EQ(refused.error().message(), "Start recording before opening the live transcript.");
  // The refusal has to come before the window is touched.
  EXPECT_TRUE(main->calls.empty());

  probe->now = RecordingActivity::Recording;
  ASSERT_TRUE(run_chrome_command([&](Completion done) { set_recording_focus(app, "main", true, done); }));
  EXPECT_FALSE(main->decorated);
  // No page load has been reported in this test, so the current epoch is still 0.
  ASSERT_TRUE(run_chrome_command([&](Completion done) { set_license_window(app, "main", true, 0, done); }));
  ASSERT_TRUE(run_chrome_command([&](Completion done) { set_recording_focus(app, "main", false, done); }));
  EXPECT_FALSE(main->decorated);  // the licences dialog still covers the window
  ASSERT_TRUE(run_chrome_command([&](Completion done) { set_license_window(app, "main", false, 0, done); }));
  EXPECT_TRUE(main->decorated);

  // The recording stopping ends the focus view without a command.
  ASSERT_TRUE(run_chrome_command([&](Completion done) { set_recording_focus(app, "main", true, done); }));
  // The probe still says Recording, so the view has to end on what this call reports and not on
  // the probe.
  on_recording_published(app, true);
  app.drain();
  EXPECT_FALSE(startup->recording_focus);
  EXPECT_TRUE(main->decorated);

  main->failing = "decorations";
  auto failed = run_chrome_command([&](Completion done) { set_recording_focus(app, "main", true, done); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().code(), WorkspaceErrorCode::Internal);
  EXPECT_EQ(failed.error().message(), "The window controls could not be updated.");
  // The flag keeps the requested state even though the window did not follow, so after a failure
  // the two can differ.
  EXPECT_TRUE(startup->recording_focus);  // not rolled back
}

// The title bar and the toolkit's menus follow the page's appearance; "system" gives them back.
TEST_F(Fixture, TheWindowAppearanceFollowsThePage) {
  const struct {
    const char* appearance;
    std::optional<bool> dark;
  } cases[] = {{"dark", true}, {"light", false}, {"system", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.appearance);
    // Starts from the opposite value, so a command that does nothing is caught: false for dark and
    // true for light. System has no value of its own and starts from false.
    main->page_dark = !c.dark.value_or(true);
    ASSERT_TRUE(run_chrome_command([&](Completion done) { set_window_appearance(app, "main", c.appearance, done); }));
    EXPECT_EQ(main->page_dark, c.dark);
  }
  auto unknown = run_chrome_command([&](Completion done) { set_window_appearance(app, "main", "sepia", done); });
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().code(), WorkspaceErrorCode::Validation);
  auto elsewhere = run_chrome_command([&](Completion done) { set_window_appearance(app, "licences", "dark", done); });
  ASSERT_FALSE(elsewhere.has_value());
  EXPECT_EQ(elsewhere.error().code(), WorkspaceErrorCode::UnauthorizedWindow);
  main->failing = "dark theme";
  auto failed = run_chrome_command([&](Completion done) { set_window_appearance(app, "main", "dark", done); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "The window controls could not be updated.");
}

TEST_F(Fixture, FullScreenKeepsDecorationsUntilTheResizeRepair) {
  // A paused recording is still open, so the focus view is allowed.
  probe->now = RecordingActivity::Paused;
  main->fullscreen = true;
  ASSERT_TRUE(run_chrome_command([&](Completion done) { set_recording_focus(app, "main", true, done); }));
  // In full screen the command succeeds without removing the decorations. The request is kept, and
  // the resize event after leaving full screen applies it.
  EXPECT_TRUE(main->decorated);
  main->fullscreen = false;
  desktop::api::WindowEvent resized{desktop::api::WindowEventKind::Resized};
  on_window_event(app, *main, resized);
  app.drain();
  EXPECT_FALSE(main->decorated);
  // The close button ends the focus view too.
  desktop::api::WindowEvent close{desktop::api::WindowEventKind::CloseRequested};
  on_window_event(app, *main, close);
  app.drain();
  EXPECT_TRUE(main->decorated);
}

TEST_F(Fixture, FocusWorkspaceBeforeAndAfterTheHandOff) {
  load("splash", PageLoadPhase::Finished);
  focus_workspace(app);
  EXPECT_TRUE(app.timers.empty());  // page not ready: nothing
  startup->page_ready = true;
  focus_workspace(app);
  ASSERT_EQ(app.timers.size(), 1u);
  EXPECT_FALSE(main->visible);  // scheduled, not shown at once
  fire();
  EXPECT_TRUE(main->visible);
  // After the hand-off the window is brought back directly: the check below follows with neither a
  // timer nor a drain.
  ASSERT_TRUE(main->minimise());
  focus_workspace(app);
  EXPECT_FALSE(main->minimised);
}

}  // namespace
}  // namespace talvorin::app::startup
