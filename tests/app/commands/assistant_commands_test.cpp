// The assistant's chat and conversation commands through the real router on a real workspace:
// the chats (stored and private), their titles, the settings, the stop of a request that is
// not running, and the checks a question passes before any request is admitted.
#include <gtest/gtest.h>

#include "ondevice/engine/model_coordinator.hpp"
#include "ondevice/engine/model_state.hpp"
#include "services/assistant/assistant_service.hpp"
#include "tests/app/commands/workspace_commands_fixture.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"

namespace talvorin::app::commands {
namespace {

using testing::expect_refused;
using testing::WorkspaceCommandsTest;
using Json = nlohmann::ordered_json;

// A valid lower-case identifier with letters in it, so that changing its case gives a different
// text.
constexpr const char* kRequest = "5a0b9c2e-4f1d-4c3b-9a8e-7d6c5b4a3f21";
// Well formed but not made by any case, so it passes the identifier check and reaches the lookup,
// which finds nothing.
constexpr const char* kUnknownChat = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Puts an assistant service on top of the workspace fixture, sharing its vault and job table. The
// model coordinator works on a temporary folder without models, so these cases cover what the
// commands do before or without a model's answer.
class AssistantCommandsTest : public WorkspaceCommandsTest {
 protected:
  // The base comes first because the coordinator and the service are built from its vault_ and
  // jobs_. The service goes into the app's state last, where the commands look for it.
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    auto state =
        std::make_shared<ondevice::engine::ModelCoordinatorState>(models_.path(), jobs_, events_, std::nullopt);
    coordinator_ = ondevice::engine::ModelCoordinator::create_with(
        ondevice::engine::SidecarClient::create(ondevice::engine::SidecarOptions{}), state);
    service_ = services::assistant::AssistantService::create({vault_, coordinator_, jobs_, nullptr, {}});
    app_.state().manage(service_);
  }
  // Runs in the reverse order of SetUp: the service lets go of the workspace, the coordinator
  // shuts down, and then the base takes away what both were using.
  void TearDown() override {
    service_->release_workspace();
    coordinator_->state().shut_down();
    WorkspaceCommandsTest::TearDown();
  }
  // Returns the reply's chat as JSON, so the cases use the identifier the command gave out.
  Json new_chat(bool incognito) {
    auto made = input("assistant_new_chat", {{"incognito", incognito}});
    EXPECT_TRUE(made.ok) << made.message();
    return made.value;
  }

  ondevice::engine::testing::TempFolder models_;
  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<services::assistant::AssistantService> service_;
};

TEST_F(AssistantCommandsTest, StoredAndPrivateChatsAreMadeListedOpenedAndDeleted) {
  const auto stored = new_chat(false);
  const auto secret = new_chat(true);
  EXPECT_EQ(stored["title"], "New conversation");
  EXPECT_EQ(secret["title"], "New incognito chat");
  EXPECT_EQ(secret["incognito"], true);
  EXPECT_EQ(secret["messageCount"], 0);

  // Two chats exist at this point and one comes back, which must be the stored one. The private
  // chat is still reachable by its identifier, as the next call shows.
  const auto listed = call("assistant_list_chats");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.value.size(), 1U) << "private chats are never listed";
  EXPECT_EQ(listed.value[0]["id"], stored["id"]);

  EXPECT_EQ(input("assistant_open_chat", {{"id", secret["id"]}}).value["incognito"], true);
  // A well-formed identifier with no chat behind it gives an accepted null; text that isn't an
  // identifier is refused as invalid.
  const auto unknown = input("assistant_open_chat", {{"id", kUnknownChat}});
  ASSERT_TRUE(unknown.ok);
  EXPECT_TRUE(unknown.value.is_null()) << "an unknown chat is none, not an error";
  expect_refused(input("assistant_open_chat", {{"id", "nope"}}), "validation", "Chat ID is not a valid identifier.");

  EXPECT_EQ(input("assistant_delete_chat", {{"id", secret["id"]}}).value, true);
  // Deleting reports whether there was something to delete, so an unknown chat answers false and
  // is not refused.
  EXPECT_EQ(input("assistant_delete_chat", {{"id", kUnknownChat}}).value, false);
  EXPECT_EQ(input("assistant_delete_chat", {{"id", stored["id"]}}).value, true);
  // Counts the rows in the database itself, so a stored chat that was merely hidden from the list
  // would be found.
  EXPECT_EQ(count("SELECT count(*) FROM assistant_chats"), 0);
}

TEST_F(AssistantCommandsTest, RenamingChecksTheTitleAndRefusesAChatNotSaved) {
  const auto stored = new_chat(false);
  const auto secret = new_chat(true);
  struct Case {
    std::string title;
    std::optional<std::string> refusal;
  };
  // The lengths sit on both sides of the limit: 101 characters are refused and 100 are accepted.
  // The blank title is made of spaces, so it is not enough to test for an empty string.
  for (const auto& c : std::vector<Case>{{"   ", "Enter a chat title."},
                                         {std::string(101, 'a'), "Chat title must be 100 characters or fewer."},
                                         {"Tab\there", "Chat title cannot contain control characters."},
                                         {std::string(100, 'a'), std::nullopt}}) {
    const auto renamed = input("assistant_rename_chat", {{"id", stored["id"]}, {"title", c.title}});
    if (c.refusal) {
      expect_refused(renamed, "validation", *c.refusal);
    } else {
      EXPECT_EQ(renamed.value, true) << renamed.message();
    }
  }
  // No saved chat holds the id: the reply is a refusal with its sentence, never a bare false.
  const auto not_saved = [&](const Json& id) {
    expect_refused(input("assistant_rename_chat", {{"id", id}, {"title", "Kept"}}), "not_found",
                   "This assistant conversation was deleted.");
  };
  not_saved(secret["id"]);
  // The private chat is open and findable, but renaming still refuses it, and its title must be
  // unchanged afterwards.
  EXPECT_EQ(input("assistant_open_chat", {{"id", secret["id"]}}).value["title"], "New incognito chat");
  not_saved(kUnknownChat);
  // Locking and opening again separates the two kinds: the private chat is gone, while the stored
  // one comes back from the database and can be renamed.
  ASSERT_TRUE(vault_->lock().has_value());
  ASSERT_TRUE(open().has_value());
  not_saved(secret["id"]);
  EXPECT_TRUE(input("assistant_open_chat", {{"id", secret["id"]}}).value.is_null()) << "the lock cleared it";
  EXPECT_EQ(input("assistant_rename_chat", {{"id", stored["id"]}, {"title", "After the lock"}}).value, true);
}

TEST_F(AssistantCommandsTest, AQuestionIsCheckedBeforeARequestIsAdmitted) {
  const auto chat = new_chat(false);
  // The request identifier is a parameter so that a case can combine a bad identifier with a bad
  // text and see which is reported.
  const auto send = [&](const std::string& request, const std::string& text) {
    return input("assistant_send", {{"requestId", request}, {"chatId", chat["id"]}, {"text", text}});
  };
  // The identifier is invalid in each of these calls, yet the first three complain about the text,
  // so the text is checked first. With a good text the fourth reaches the identifier.
  expect_refused(send("not-a-uuid", " \n "), "validation", "Write a message before sending it.");
  expect_refused(send("not-a-uuid", std::string(48'001, 'a')), "validation", "Use a shorter assistant message.");
  expect_refused(send("not-a-uuid", "bell\x07"), "validation",
                 "Remove unsupported control characters from the message.");
  expect_refused(send("not-a-uuid", "What changed?"), "validation", "Request ID is not a valid identifier.");
  // No refused question may leave an active request behind, as that could stand in the way of the
  // next one.
  EXPECT_EQ(service_->active_turn(), nullptr);
}

TEST_F(AssistantCommandsTest, CancelAnswersTheMainWindowEvenWhileLocked) {
  expect_refused(call("assistant_cancel", {{"input", {{"requestId", kRequest}}}}, "settings"), "unauthorized_window",
                 "Workspace commands are only available from the main window.");
  expect_refused(input("assistant_cancel", {{"requestId", "x"}}), "validation",
                 "Request ID is not a valid identifier.");
  // The request is begun on the service directly, so it can be stopped without a model or a
  // question.
  auto turn = service_->begin(kRequest);
  ASSERT_TRUE(turn.has_value());
  // Another letter case is another request: it goes on.
  std::string upper = kRequest;
  // Going through unsigned char is required because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(input("assistant_cancel", {{"requestId", upper}}).value.is_null());
  // The check still passes, so the stop for the upper-case identifier did not touch this request,
  // although its reply was the same null.
  EXPECT_TRUE((*turn)->check().has_value());
  // With the workspace locked, the stop below has to work without opening it.
  ASSERT_TRUE(vault_->lock().has_value());
  // The request ends as soon as it is stopped; here that end stands in for its task.
  std::stop_callback end_on_stop((*turn)->stop_token(), [&] { (*turn)->finish(); });
  const auto stopped = input("assistant_cancel", {{"requestId", kRequest}});
  ASSERT_TRUE(stopped.ok) << stopped.message();
  EXPECT_TRUE(stopped.value.is_null());
  EXPECT_TRUE((*turn)->finished()) << "the reply waits for the request's end";
}

TEST_F(AssistantCommandsTest, SettingsAreReadAndSavedUnderTheirRevision) {
  const auto read = call("get_assistant_settings");
  ASSERT_TRUE(read.ok) << read.message();
  EXPECT_EQ(read.value["scope"], "workspaceOnly");
  // Saving names the revision that was read. If that was 3, the save is accepted and answers 4;
  // the second save still names 3 and is refused, so it can't overwrite the newer choice.
  const auto saved = input("save_assistant_settings",
                           {{"scope", "workspaceAndGeneral"}, {"expectedRevision", read.value["revision"]}});
  ASSERT_TRUE(saved.ok) << saved.message();
  EXPECT_EQ(saved.value["scope"], "workspaceAndGeneral");
  EXPECT_EQ(saved.value["revision"], read.value["revision"].get<std::int64_t>() + 1);
  expect_refused(
      input("save_assistant_settings", {{"scope", "workspaceOnly"}, {"expectedRevision", read.value["revision"]}}),
      "conflict", "Settings changed in another operation. Reload settings and try again.");
}

TEST_F(AssistantCommandsTest, PrewarmWithoutReadyModelsDoesNothing) {
  // The models folder is empty, so there is nothing to load; the command accepts that and answers
  // null.
  const auto warmed = call("assistant_prewarm");
  ASSERT_TRUE(warmed.ok) << warmed.message();
  EXPECT_TRUE(warmed.value.is_null());
}

TEST_F(AssistantCommandsTest, WorkspaceCommandsAreGated) {
  // Each command has a well-formed input, so a refusal comes from the gate and not from decoding.
  // The stop command is left out because it answers while the workspace is locked.
  const std::vector<std::pair<std::string, nlohmann::json>> commands = {
      {"assistant_list_chats", nlohmann::json::object()},
      {"assistant_new_chat", {{"input", {{"incognito", false}}}}},
      {"assistant_open_chat", {{"input", {{"id", kUnknownChat}}}}},
      {"get_assistant_settings", nlohmann::json::object()},
      {"assistant_prewarm", nlohmann::json::object()},
      {"assistant_send", {{"input", {{"requestId", kRequest}, {"chatId", kUnknownChat}, {"text", "Hello"}}}}},
  };
  expect_gated(commands);
}

}  // namespace
}  // namespace talvorin::app::commands
