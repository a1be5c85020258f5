// Real failure paths of the desktop fed text a clinician could have typed or said, in the
// sentence of the error they log or in the data they refuse: each writes its diagnostic line and
// the text never reaches standard error.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "app/menu/menu.hpp"
#include "app/startup/startup.hpp"
#include "app/tray/tray.hpp"
#include "domain/recording/live_transcript.hpp"
#include "fakes/fake_desktop.hpp"
#include "ondevice/engine/sidecar_fixture.hpp"
#include "platform/log/stderr_pipe.hpp"
#include "vault/recording/recording.hpp"

namespace talvorin::platform::log {
namespace {

using nlohmann::json;

// The two markers also contain Okonkwo and panic, which the test searches for separately; changing
// either text means changing those checks with it.
const std::string kClientName = "Marguerite Okonkwo-Lindqvist";
const std::string kTranscriptLine = "I haven't told anyone about the panic attacks since March.";

// Each case pairs a function that provokes one failure, given the marker to hide in it, with the
// complete line that failure has to log.
struct Case {
  const char* name;
  std::function<void(const std::string& marker)> drive;
  std::string line;
};

// The fake window fails its show call with the marker as the error text. Draining runs the queued
// work, after which the app must have asked to exit with status 1.
void reveal_with_failing_show(const std::string& marker) {
  talvorin::testing::FakeApp app;
  auto main = app.add_window("main");
  app.state().manage(std::make_shared<app::startup::Startup>());
  main->failing = "show";
  main->failure_message = marker;
  app::startup::reveal_workspace(app);
  app.drain();
  EXPECT_EQ(app.exit_status, 1);
}

// A missing status icon is only a warning, so setup must still succeed.
void tray_without_status_item(const std::string& marker) {
  talvorin::testing::FakeApp app;
  app.add_window("main");
  app.state().manage(std::make_shared<app::tray::TrayState>());
  app.state().manage(std::make_shared<app::startup::Startup>());
  app.refuse_status_item = true;
  app.status_item_failure = marker;
  EXPECT_TRUE(app::tray::setup(app).has_value());
}

// Setup has to succeed first, so that the close request reaches a working tray. The close must
// stay prevented even though hiding the window failed.
void tray_hide_refused(const std::string& marker) {
  talvorin::testing::FakeApp app;
  auto main = app.add_window("main");
  app.state().manage(std::make_shared<app::tray::TrayState>());
  app.state().manage(std::make_shared<app::startup::Startup>());
  ASSERT_TRUE(app::tray::setup(app).has_value());
  main->failing = "hide";
  main->failure_message = marker;
  desktop::api::WindowEvent close{desktop::api::WindowEventKind::CloseRequested};
  app::tray::on_window_event(app, *main, close);
  EXPECT_TRUE(close.prevent_close);
}

// The settings entry makes the app run a script in the window, and that is the call that fails
// here with the marker.
void navigation_refused(const std::string& marker) {
  talvorin::testing::FakeApp app;
  auto main = app.add_window("main");
  app.state().manage(std::make_shared<app::startup::Startup>());
  main->failing = "script";
  main->failure_message = marker;
  app::menu::handle_menu_event(app, "talvorin-settings");
  app.drain();
}

// Builds a draft whose lines all hold the same text, so the caller sets its size through the text
// and the number of lines.
domain::recording::LiveTranscript draft_of(const std::string& text, std::string session, std::size_t lines) {
  domain::recording::LiveTranscript draft;
  draft.session_id = std::move(session);
  for (std::size_t i = 0; i < lines; ++i) draft.lines.push_back({"line-" + std::to_string(i), 1.0, text, true});
  return draft;
}

// The draft names session-2 but is encoded for session-1, so it is refused for the mismatch while
// the marker sits in its lines.
void live_draft_of_another_session(const std::string& marker) {
  EXPECT_FALSE(vault::recording::encode_live_draft("session-1", draft_of(marker, "session-2", 3)).has_value());
}

// Lines of about a mebibyte each, the marker over and over, past the draft's limit.
void live_draft_over_its_limit(const std::string& marker) {
  std::string text;
  while (text.size() < (std::size_t{1} << 20)) text += marker + " ";
  // Dividing rounds down, and the extra line carries the total past the limit: a limit of 10 with
  // a text of 3 would give 4 lines, 12 in all.
  const std::size_t lines = vault::recording::kMaxLiveDraftBytes / text.size() + 1;
  EXPECT_FALSE(vault::recording::encode_live_draft("session-1", draft_of(text, "session-1", lines)).has_value());
}

void worker_reply_not_understood(const std::string& marker) {
  using ondevice::engine::testing::StandIn;
  // The type is one the client does not know, and the marker travels in the field beside it. An
  // error that quoted the frame would leak it.
  json mystery = json::object();
  mystery["type"] = "transcriptEcho";
  mystery["text"] = marker;
  json step = json::object();
  step["reply"] = json::array({mystery});
  json script = json::object();
  // The script is a list of runs, each a list of steps: here one run with one step that replies
  // with this single message.
  script["runs"] = json::array({json::array({step})});
  script["version"] = "0.18.3";
  StandIn stand_in(script);
  auto client = stand_in.client(std::make_shared<ondevice::engine::testing::ManualTimer>());
  auto failed = client->prepare({}, ondevice::engine::PrepareScope::LiveRecording, {});
  EXPECT_FALSE(failed.has_value());
}

TEST(LogLeak, ClinicalTextInAFailureNeverReachesTheLog) {
  const Case cases[] = {
      {"workspace window refuses to show", reveal_with_failing_show,
       "talvorin: error: the workspace window could not be shown code=Internal\n"},
      {"status item refused", tray_without_status_item, "talvorin: warning: status icon unavailable code=Internal\n"},
      {"workspace refuses to hide", tray_hide_refused,
       "talvorin: warning: workspace could not be hidden code=Internal\n"},
      {"native navigation refused", navigation_refused, "talvorin: warning: native navigation failed code=Internal\n"},
      {"live draft of another session", live_draft_of_another_session,
       "talvorin: warning: live draft not saved kind=session_mismatch\n"},
      {"live draft over its limit", live_draft_over_its_limit,
       "talvorin: warning: live draft not saved kind=size_limit\n"},
      {"worker reply not understood", worker_reply_not_understood,
       "talvorin: error: talvorin-speech: invalid frame during prepare: response is not a known message\n"},
  };
  for (const std::string& marker : {kClientName, kTranscriptLine}) {
    // Every failure is driven with both markers, 14 runs in all.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + " / " + marker);
      // Must exist before the failure is driven. A new one for each run also keeps a line logged
      // by an earlier case from satisfying this one.
      testing::StderrPipe err;
      c.drive(marker);
      const std::string written = err.take();
      // This check gives the ones after it their meaning: without the expected line the failure
      // may never have happened, and the absence of the marker would prove nothing.
      EXPECT_NE(written.find(c.line), std::string::npos) << written;
      EXPECT_EQ(written.find(marker), std::string::npos) << written;
      // Single words are searched for as well, because a message that was cut short or escaped
      // could leak part of the text without matching the whole marker.
      EXPECT_EQ(written.find("Okonkwo"), std::string::npos) << written;
      EXPECT_EQ(written.find("panic"), std::string::npos) << written;
    }
  }
}

}  // namespace
}  // namespace talvorin::platform::log
