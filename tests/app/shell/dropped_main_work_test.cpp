// Work a command hands to the main thread can be dropped unrun: the main loop ends (a quit while
// the page was still starting) with it queued. The command waiting on it must answer, or the
// exit's join of the runtime waits on that command forever.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/router.hpp"
#include "app/shell/shell_commands.hpp"
#include "app/startup/startup.hpp"
#include "desktop/api/file_dialogs.hpp"
#include "fakes/recording_app.hpp"

namespace talvorin::app::shell {
namespace {

// Takes main-thread work as a live loop would, then drops it as the loop's end does.
class EndingApp : public testing::RecordingApp {
 public:
  void post_to_main(std::function<void()> task) override { (void)try_post_to_main(std::move(task)); }
  bool try_post_to_main(std::function<void()> task) override {
    task = nullptr;
    return true;
  }
};

class DroppingDialogs : public desktop::api::FileDialogs {
 public:
  void choose(desktop::api::FileDialogOptions, std::function<void(std::optional<std::string>)> done) override {
    done = nullptr;
  }
};

TEST(DroppedMainWork, CommandsAnswerWhenTheirMainThreadWorkIsDropped) {
  EndingApp app;
  app.state().manage(std::make_shared<startup::Startup>());
  commands::CommandTable table;
  ASSERT_TRUE(register_shell_commands(table).has_value());
  commands::CommandRouter router(std::move(table));

  struct Case {
    std::string command;
    nlohmann::json args;
  };
  const Case cases[] = {
      {"configure_shortcuts", {{"bindings", nlohmann::json::array()}}},
      {"set_license_window", {{"open", true}, {"epoch", 0}}},
      {"set_recording_focus", {{"focused", false}}},
      {"set_window_appearance", {{"appearance", "dark"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    auto resolver = std::make_shared<testing::RecordingResolver>();
    ASSERT_TRUE(router.route(app, {c.command, c.args, "main", resolver}));
    auto answer = resolver->wait();
    ASSERT_TRUE(answer.has_value()) << "no answer: the command still waits on work that will never run";
    EXPECT_FALSE(answer->ok);
    EXPECT_EQ(answer->value["code"], "internal") << answer->value;
  }
}

TEST(DroppedMainWork, ADroppedDialogCountsAsClosedUnanswered) {
  DroppingDialogs dialogs;
  EXPECT_EQ(desktop::api::choose_and_wait(dialogs, {.title = "Choose backup folder", .folder = true}), std::nullopt);
}

}  // namespace
}  // namespace talvorin::app::shell
