/*
 * Routes the system commands through a real command table and router on a recording app, with link
 * opening replaced by a counter. A test sends a command through call(), which waits for the
 * resolver's answer. What the commands need is placed in the app state, so a test changes the
 * outcome by what it has managed before the call.
 */
#include "app/commands/account/system_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/commands/router.hpp"
#include "fakes/recording_app.hpp"
#include "app/system_info/app_storage.hpp"
#include "app/website/website.hpp"

namespace talvorin::app::commands {
namespace {

class CountingOpener : public website::LinkOpener {
 public:
  int opened = 0;
  // Counts and reports success at once: the first call raises opened to 1, and 1 > 0 is true.
  bool open(const std::string&) override { return ++opened > 0; }
};

class SystemCommandsTest : public ::testing::Test {
 protected:
  testing::RecordingApp app;
  // Shared with the app state, so the test can read the count after the command has run.
  std::shared_ptr<CountingOpener> opener = std::make_shared<CountingOpener>();
  // Empty until SetUp, because the router takes over a table that must be filled first.
  std::optional<CommandRouter> router;

  void SetUp() override {
    CommandTable table;
    ASSERT_TRUE(account::register_system_commands(table).has_value());
    router.emplace(std::move(table));
    app.state().manage<website::LinkOpener>(opener);
  }

  testing::RecordingResolver::Answer call(std::string name, nlohmann::json args, std::string window = "main") {
    auto resolver = std::make_shared<testing::RecordingResolver>();
    EXPECT_TRUE(router->route(app, {std::move(name), std::move(args), std::move(window), resolver}));
    auto answer = resolver->wait();
    EXPECT_TRUE(answer.has_value());
    // A missing answer has already failed the test above; the fallback lets the caller go on
    // without reading an empty optional.
    return answer.value_or(testing::RecordingResolver::Answer{false, nullptr});
  }
};

TEST_F(SystemCommandsTest, SystemInformationForTheWorkspaceOnly) {
  // No AppStorage is managed yet, so even the main window gets the internal error.
  auto refused = call("read_system_info", nlohmann::json::object());
  EXPECT_EQ(refused.value,
            (nlohmann::json{{"code", "internal"}, {"message", "The app storage volume could not be located."}}));

  app.state().manage(std::make_shared<system_info::AppStorage>(
      system_info::AppStorage{std::filesystem::temp_directory_path(), "0.1.4"}));
  // The storage is in place by now, which leaves the window name as the only cause of refusal.
  auto other = call("read_system_info", nlohmann::json::object(), "splash");
  EXPECT_FALSE(other.ok);
  EXPECT_EQ(other.value, (nlohmann::json{{"code", "unauthorized_window"},
                                         {"message", "System information is available only in the workspace."}}));

  auto info = call("read_system_info", nlohmann::json::object());
  ASSERT_TRUE(info.ok) << info.value;
  EXPECT_EQ(info.value["appVersion"], "0.1.4");
}

TEST_F(SystemCommandsTest, OpenWebsiteAnswersNullOrARefusal) {
  auto opened = call("open_website", {{"url", "https://talvorin.app/"}});
  EXPECT_TRUE(opened.ok);
  EXPECT_EQ(opened.value, nullptr);
  auto refused = call("open_website", {{"url", "https://example.com/"}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.value, (nlohmann::json{{"code", "validation"}, {"message", "This link is not available."}}));
  // Two calls but one opening: the refused link never reached the opener.
  EXPECT_EQ(opener->opened, 1);
}

}  // namespace
}  // namespace talvorin::app::commands
