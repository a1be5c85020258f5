/*
 * Feeds exit events to on_run_event on a fake app and checks the prevent_exit flag, the events
 * emitted to the page, the warning on stderr and the order of the shutdown callbacks. The handler
 * finds its collaborators in the app's state, so a test registers what it needs there before it
 * sends the event. An exit request can be refused through the flag, while the final exit event
 * runs the registered stop steps.
 */
#include "app/shell/run_events.hpp"

#include <gtest/gtest.h>

#include "fakes/fake_desktop.hpp"
#include "app/startup/recording_probe.hpp"
#include "app/startup/startup.hpp"

namespace talvorin::app::shell {
namespace {

using startup::RecordingActivity;

struct Probe : startup::RecordingProbe {
  RecordingActivity now = RecordingActivity::Idle;
  RecordingActivity activity() const override { return now; }
};

TEST(RunEvents, QuitIsHeldBackWhileARecordingIsOpen) {
  struct Case {
    RecordingActivity activity;
    bool held;
  };
  const Case cases[] = {{RecordingActivity::Idle, false},
                        {RecordingActivity::Recording, true},
                        {RecordingActivity::Paused, true},
                        {RecordingActivity::Finishing, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.activity));
    testing::FakeApp app;
    auto main = app.add_window("main");
    auto probe = std::make_shared<Probe>();
    probe->now = c.activity;
    // The explicit type argument files the probe under its base type; left out, deduction would
    // pick Probe instead.
    app.state().manage<startup::RecordingProbe>(probe);
    auto state = std::make_shared<startup::Startup>();
    state->revealed = true;
    app.state().manage(state);
    // A second attempt shows that holding a quit latches nothing: the next request is held and
    // announced again.
    for (int attempt = 0; attempt < 2; ++attempt) {
      desktop::api::RunEvent event{desktop::api::RunEventKind::ExitRequested, 0, false};
      on_run_event(app, event);
      EXPECT_EQ(event.prevent_exit, c.held);
    }
    EXPECT_EQ(app.emitted.size(), c.held ? 2u : 0u);  // one request per attempt
    if (c.held) {
      EXPECT_EQ(app.emitted[0].target, "main");
      EXPECT_EQ(app.emitted[0].event, "quit-recording-requested");
      EXPECT_TRUE(app.emitted[0].payload.is_null());
      EXPECT_TRUE(main->visible);  // the workspace is brought forward
    }
  }
}

TEST(RunEvents, QuitStaysHeldWhenThePageCannotBeTold) {
  testing::FakeApp app;
  auto probe = std::make_shared<Probe>();
  probe->now = RecordingActivity::Recording;
  app.state().manage<startup::RecordingProbe>(probe);
  app.state().manage(std::make_shared<startup::Startup>());
  ::testing::internal::CaptureStderr();
  desktop::api::RunEvent event{desktop::api::RunEventKind::ExitRequested, 0, false};
  on_run_event(app, event);  // no "main" window to receive the event
  // The hold depends on the recording being open, not on whether the page could be told about it.
  EXPECT_TRUE(event.prevent_exit);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "talvorin: warning: recording quit confirmation could not be shown\n");
}

TEST(RunEvents, ShutdownStopsTheAccountThenTheEngineThenTheRecordingSideThenTheBackground) {
  testing::FakeApp app;
  std::vector<std::string> order;
  // The steps are listed as engine, recording, background, account, yet account has to run first,
  // so calling them in the order listed would fail the check.
  app.state().manage(std::make_shared<ShutdownSteps>(
      ShutdownSteps{[&] { order.push_back("engine"); }, [&] { order.push_back("recording"); },
                    [&] { order.push_back("background"); }, [&] { order.push_back("account"); }}));
  desktop::api::RunEvent event{desktop::api::RunEventKind::Exit, 0, false};
  on_run_event(app, event);
  EXPECT_EQ(order, (std::vector<std::string>{"account", "engine", "recording", "background"}));
  testing::FakeApp bare;  // nothing registered: nothing to stop
  on_run_event(bare, event);
}

}  // namespace
}  // namespace talvorin::app::shell
