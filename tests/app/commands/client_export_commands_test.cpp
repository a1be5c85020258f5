// `export_client_records` through the real command path on a real workspace, the folder chooser
// scripted (the one seam): the checks in their order, one export at a time including the open
// chooser, a dismissed chooser, a lock while the chooser is open, and a saved export.
#include <gtest/gtest.h>

#include "app/commands/clients/client_export_commands.hpp"
#include "tests/app/commands/scripted_dialogs.hpp"
#include "tests/app/commands/workspace_commands_fixture.hpp"
#include "vault/time_text.hpp"

namespace talvorin::app::commands {
namespace {

using testing::Answer;
using testing::expect_refused;
namespace fs = std::filesystem;

class ClientExportCommandsTest : public testing::WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    ASSERT_TRUE(vault_->key_provider()->store_new_key(vault::testing::fixed_key(1)).has_value());
    app_.state().manage<desktop::api::FileDialogs>(dialogs_);
    app_.state().manage(std::make_shared<clients::ClientExports>(
        [] { return Result<fs::path>(std::unexpected(WorkspaceError::internal("no worker in this test"))); }));
    out_ = dir_ / "out";
    fs::create_directories(out_);
  }
  static nlohmann::json request(std::string id, bool confirmed = true) {
    return {{"input", {{"clientId", std::move(id)}, {"plaintextConfirmed", confirmed}}}};
  }
  std::shared_ptr<talvorin::testing::RecordingResolver> start(std::string id) {
    auto resolver = std::make_shared<talvorin::testing::RecordingResolver>();
    EXPECT_TRUE(router_->route(app_, {"export_client_records", request(std::move(id)), "main", resolver}));
    return resolver;
  }
  static Answer answer_of(talvorin::testing::RecordingResolver& resolver) {
    auto answer = resolver.wait();
    EXPECT_TRUE(answer.has_value());
    if (!answer) return {};
    return {answer->ok, answer->value};
  }
  std::vector<std::string> written() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(out_)) names.push_back(entry.path().filename().string());
    std::ranges::sort(names);
    return names;
  }

  std::shared_ptr<ScriptedDialogs> dialogs_ = std::make_shared<ScriptedDialogs>();
  fs::path out_;
};

TEST_F(ClientExportCommandsTest, InputIsCheckedInOrderBeforeAnyChooser) {
  const std::string args = "invalid args `input` for command `export_client_records`";
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string code, message;
  };
  const std::vector<Case> cases{
      {"unconfirmed, with a bad id", request("nope", false), "validation",
       "Confirm that this client export will not be encrypted."},
      {"a bad id", request("nope"), "validation", "Client ID is not a valid identifier."},
      {"an unknown client", request("7d444840-9dc0-11d1-b245-5ffdce74fad9"), "not_found",
       "This client may have been deleted."},
      {"an unknown field",
       {{"input", {{"clientId", vault::testing::kTestClient}, {"plaintextConfirmed", true}, {"zip", true}}}},
       "",
       ""},
      {"a missing field", {{"input", {{"clientId", vault::testing::kTestClient}}}}, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = call("export_client_records", c.args);
    ASSERT_FALSE(answer.ok);
    if (c.code.empty()) {
      EXPECT_TRUE(answer.argument_error()) << answer.value;
      EXPECT_TRUE(answer.message().starts_with(args)) << answer.value;
    } else {
      expect_refused(answer, c.code, c.message);
    }
  }
  EXPECT_TRUE(dialogs_->asked().empty());
  const std::pair<std::string, nlohmann::json> gated[] = {
      {"export_client_records", request(vault::testing::kTestClient)}};
  expect_gated(gated);
  EXPECT_TRUE(dialogs_->asked().empty());
}

TEST_F(ClientExportCommandsTest, OneExportAtATimeTheOpenChooserIncluded) {
  dialogs_->hold();
  auto first = start(vault::testing::kTestClient);
  ASSERT_TRUE(dialogs_->wait_open());
  expect_refused(call("export_client_records", request(vault::testing::kTestClient)), "conflict",
                 "Client records are already being exported. Finish or cancel that export first.");
  ASSERT_EQ(dialogs_->asked().size(), 1u);
  EXPECT_EQ(dialogs_->asked()[0].title, "Export client records");
  EXPECT_TRUE(dialogs_->asked()[0].folder);
  dialogs_->close_with(std::nullopt);
  const auto dismissed = answer_of(*first);
  EXPECT_TRUE(dismissed.ok);
  EXPECT_EQ(dismissed.value, "cancelled");

  // The permit went with the dismissed chooser; white space and capitals around the id are fine.
  dialogs_->answer_with(out_.string());
  std::string upper = vault::testing::kTestClient;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  const auto saved = call("export_client_records", request("  " + upper + " "));
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, "saved");
  EXPECT_EQ(written(), (std::vector<std::string>{"Ana records " + vault::now_rfc3339().substr(0, 10), "README.txt",
                                                 "client.json", "sessions"}));
  EXPECT_EQ(
      count(std::string("SELECT count(*) FROM audit_events WHERE kind='client_records_exported' AND object_id='") +
            vault::testing::kTestClient + "'"),
      1);
}

TEST_F(ClientExportCommandsTest, ALockWhileTheChooserIsOpenWritesNothing) {
  struct Case {
    const char* name;
    bool reopen;
    std::string code, message;
  };
  const std::vector<Case> cases{
      {"opened again meanwhile", true, "cancelled", "The workspace changed. Export the client records again."},
      {"still locked", false, "vault_locked", "The workspace is locked."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dialogs_->hold();
    auto pending = start(vault::testing::kTestClient);
    ASSERT_TRUE(dialogs_->wait_open());
    // No share of the workspace is held while the chooser is open, so the lock goes through.
    ASSERT_TRUE(vault_->lock().has_value());
    if (c.reopen) {
      ASSERT_TRUE(open().has_value());
    }
    dialogs_->close_with(out_.string());
    expect_refused(answer_of(*pending), c.code, c.message);
    EXPECT_TRUE(written().empty());
    if (!c.reopen) {
      ASSERT_TRUE(open().has_value());
    }
  }
  dialogs_->answer_with("relative/folder");
  expect_refused(call("export_client_records", request(vault::testing::kTestClient)), "validation",
                 "Choose a local folder for the client records.");
}

}  // namespace
}  // namespace talvorin::app::commands
