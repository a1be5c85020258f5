/*
 * Drives the update commands through the workspace fixture's call and input helpers, on an update
 * service given only a vault and a broadcast callback. A command's reply comes back to the caller,
 * while the views the service broadcasts are collected in broadcast_, so both can be checked. With
 * no update to install, install and confirmation requests end in a conflict.
 */
#include <gtest/gtest.h>

#include "app/commands/workspace_commands_fixture.hpp"
#include "services/update/update_service.hpp"

namespace talvorin::app::commands::testing {
namespace {

// The update commands on a service with no release host: the window and workspace gates, the
// input records, and the view replies.
class UpdateCommandsTest : public WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    services::update::UpdateService::Parts parts;
    parts.vault = vault_;
    // Captures the fixture by address, so the callback may run only while the fixture is alive.
    parts.broadcast = [this](const nlohmann::ordered_json& view) { broadcast_.push_back(view); };
    service_ = services::update::UpdateService::create(std::move(parts));
    app_.state().manage(service_);
  }

  std::shared_ptr<services::update::UpdateService> service_;
  std::vector<nlohmann::ordered_json> broadcast_;
};

TEST_F(UpdateCommandsTest, ReadChecksDismissesAndRefusesWhatItCannotDo) {
  EXPECT_EQ(call("update_status").value, (Json{{"state", "idle"}}));
  const auto checked = call("check_for_update");
  ASSERT_TRUE(checked.ok);
  // Having no release host is reported as a message in a successful view, not as a refusal.
  EXPECT_EQ(checked.value.at("message"), "Updates are not set up in this build of Talvorin.");
  // Dismissing succeeds for a version that was never offered, and the view goes back to idle.
  ASSERT_TRUE(input("dismiss_update", {{"version", "whatever"}}).ok);
  EXPECT_EQ(broadcast_.back(), (Json{{"state", "idle"}}));
  expect_refused(call("install_update"), "conflict", "No update is ready to install. Check for updates first.");
  expect_refused(input("acknowledge_update_install", {{"nonce", "x"}, {"proceed", true}}), "conflict",
                 "This update confirmation is no longer active.");

  // An empty code stands for an argument error: here version is missing, and in the next call
  // "extra" is surplus.
  expect_refused(call("dismiss_update", {{"input", Json::object()}}), "", "");
  expect_refused(input("acknowledge_update_install", {{"nonce", "x"}, {"proceed", true}, {"extra", 1}}), "", "");
  // The same input passed the record check above, so the "settings" window alone causes this
  // refusal.
  expect_refused(call("acknowledge_update_install", {{"input", {{"nonce", "x"}, {"proceed", true}}}}, "settings"),
                 "unauthorized_window", "Workspace commands are only available from the main window.");
}

TEST_F(UpdateCommandsTest, TheWorkspaceCommandsAnswerTheOpenWorkspaceOnlyAndTheAnswerDoesNot) {
  const std::pair<std::string, nlohmann::json> gated[] = {{"update_status", Json::object()},
                                                          {"check_for_update", Json::object()},
                                                          {"dismiss_update", {{"input", {{"version", "1"}}}}},
                                                          {"install_update", Json::object()}};
  // Must come before the acknowledgement below, which relies on the workspace being left locked.
  // That command is kept out of the gated list because it answers without an open workspace.
  expect_gated(gated);
  // Locked: the answer still reaches the confirmation, which has nothing open.
  expect_refused(input("acknowledge_update_install", {{"nonce", "x"}, {"proceed", false}}), "conflict",
                 "This update confirmation is no longer active.");
}

}  // namespace
}  // namespace talvorin::app::commands::testing
