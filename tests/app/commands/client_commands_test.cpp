// The client commands through the real command path on a real workspace: their refusals in
// the order the page meets them, the knowledge notices, and the identifier handling.
#include <gtest/gtest.h>

#include "tests/app/commands/workspace_commands_fixture.hpp"

namespace talvorin::app::commands {
namespace {

using testing::Answer;
using testing::client_fields;
using testing::expect_refused;
using Json = nlohmann::ordered_json;

class ClientCommandsTest : public testing::WorkspaceCommandsTest {};

nlohmann::json with(nlohmann::json object, const std::string& key, nlohmann::json value) {
  object[key] = std::move(value);
  return object;
}
nlohmann::json without(nlohmann::json object, const std::string& key) {
  object.erase(key);
  return object;
}

nlohmann::json update_of(const Json& client) {
  auto fields = testing::client_fields(client.at("name").get<std::string>());
  fields["reference"] = client.at("reference");
  fields["id"] = client.at("id");
  fields["confirmRecordingAllowed"] = false;
  fields["expectedRevision"] = client.at("revision");
  return fields;
}

TEST_F(ClientCommandsTest, RefusalsCarryTheFrameworkTextOrThePartsSentence) {
  const Json ana = create_client("Ana Example");
  const Json archived = create_client("Bo Archived");
  ASSERT_TRUE(input("archive_client", {{"id", archived.at("id")}}).ok);
  const auto fields = client_fields("Cy");
  const auto update = update_of(ana);
  const std::string args = "invalid args `input` for command ";
  struct Case {
    const char* name;
    std::string command;
    nlohmann::json args;
    std::string code;  // empty: the framework's argument error
    std::string message;
  };
  const Case cases[] = {
      {"input missing", "create_client", nlohmann::json::object(), "", args + "`create_client`"},
      {"input not an object", "create_client", {{"input", "Ana"}}, "", args + "`create_client`"},
      {"unknown key", "create_client", {{"input", with(fields, "nickname", "C")}}, "", args + "`create_client`"},
      {"missing key", "create_client", {{"input", without(fields, "notes")}}, "", args + "`create_client`"},
      {"wrong type", "create_client", {{"input", with(fields, "name", 5)}}, "", args + "`create_client`"},
      {"unknown preference",
       "create_client",
       {{"input", with(fields, "recordingPreference", "never")}},
       "",
       args + "`create_client`"},
      {"update without revision",
       "update_client",
       {{"input", without(update, "expectedRevision")}},
       "",
       args + "`update_client`"},
      {"revision as text",
       "update_client",
       {{"input", with(update, "expectedRevision", "1")}},
       "",
       args + "`update_client`"},
      {"id not text", "archive_client", {{"input", {{"id", 7}}}}, "", args + "`archive_client`"},
      {"empty name",
       "create_client",
       {{"input", with(fields, "name", "  ")}},
       "validation",
       "Enter the client's full name."},
      {"control character",
       "create_client",
       {{"input", with(fields, "name", "Cy\x01")}},
       "validation",
       "Full name cannot contain control characters."},
      {"over-long name",
       "create_client",
       {{"input", with(fields, "name", std::string(101, 'n'))}},
       "validation",
       "Full name must be 100 characters or fewer."},
      {"over-long notes",
       "create_client",
       {{"input", with(fields, "notes", std::string(8193, 'n'))}},
       "validation",
       "Client notes must be 8 KB or smaller."},
      {"stale revision",
       "update_client",
       {{"input", with(update, "expectedRevision", ana.at("revision").get<int>() + 1)}},
       "conflict",
       "This client changed in another window. Reopen it to see the latest."},
      {"archived client",
       "update_client",
       {{"input", update_of(archived)}},
       "conflict",
       "Restore this client before editing their details."},
      {"unknown client",
       "update_client",
       {{"input", with(update, "id", "00000000-0000-4000-8000-0000000000ff")}},
       "not_found",
       "This client may have been deleted."},
      {"archive id not a UUID",
       "archive_client",
       {{"input", {{"id", "abc"}}}},
       "validation",
       "Client ID is not a valid identifier."},
      {"restore id not a UUID",
       "restore_client",
       {{"input", {{"id", "abc"}}}},
       "validation",
       "Client ID is not a valid identifier."},
      {"delete id not a UUID",
       "delete_client",
       {{"input", {{"id", "abc"}}}},
       "validation",
       "Client ID is not a valid identifier."},
      {"delete unknown client",
       "delete_client",
       {{"input", {{"id", "00000000-0000-4000-8000-0000000000ff"}}}},
       "not_found",
       "This client may have been deleted."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(call(c.command, c.args), c.code, c.message);
  }
  // Nothing refused changed a record.
  auto listed = call("list_clients");
  ASSERT_TRUE(listed.ok);
  EXPECT_EQ(listed.value.at("clients").size(), 3u);
  for (const auto& client : listed.value.at("clients")) {
    if (client.at("id") == ana.at("id")) {
      EXPECT_EQ(client.at("revision"), ana.at("revision"));
    }
  }
}

TEST_F(ClientCommandsTest, OnlyTheMainWindowAndAnOpenWorkspaceRunThem) {
  const Json ana = create_client("Ana Example");
  const nlohmann::json id{{"id", ana.at("id")}};
  const std::pair<std::string, nlohmann::json> commands[] = {
      {"list_clients", nlohmann::json::object()},
      {"create_client", {{"input", client_fields("Cy")}}},
      {"update_client", {{"input", update_of(ana)}}},
      {"archive_client", {{"input", id}}},
      {"restore_client", {{"input", id}}},
      {"delete_client", {{"input", {{"id", "not a uuid"}}}}},
  };
  // The gate comes before the identifier check.
  expect_gated(commands);
  EXPECT_TRUE(knowledge_->notices().empty());
}

TEST_F(ClientCommandsTest, WithoutARegisteredVaultTheWorkspaceMustBeOpenedFirst) {
  talvorin::testing::RecordingApp bare;
  auto resolver = std::make_shared<talvorin::testing::RecordingResolver>();
  ASSERT_TRUE(router_->route(bare, {"list_clients", nlohmann::json::object(), "main", resolver}));
  auto answer = resolver->wait();
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->value, (Json{{"code", "vault_locked"}, {"message", "Open the workspace before continuing."}}));
}

TEST_F(ClientCommandsTest, ChangesTellTheKnowledgeIndexAboutTheStoredClient) {
  const Json ana = create_client("Ana Example");
  ASSERT_TRUE(call("list_clients").ok);
  EXPECT_TRUE(knowledge_->notices().empty()) << "create and list leave the index alone";
  const std::string id = ana.at("id");

  auto updated = input("update_client", with(update_of(ana), "focus", "Sleep"));
  ASSERT_TRUE(updated.ok) << updated.value;
  EXPECT_EQ(updated.value.at("focus"), "Sleep");
  EXPECT_EQ(updated.value.at("revision"), ana.at("revision").get<int>() + 1);
  // Extra keys beside the id are ignored.
  auto archived = input("archive_client", {{"id", id}, {"reason", "moved"}});
  ASSERT_TRUE(archived.ok) << archived.value;
  EXPECT_FALSE(archived.value.at("archivedAt").is_null());
  auto again = input("archive_client", {{"id", id}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value.at("archivedAt"), archived.value.at("archivedAt"));
  EXPECT_GT(again.value.at("revision"), archived.value.at("revision"));
  auto restored = input("restore_client", {{"id", id}});
  ASSERT_TRUE(restored.ok);
  EXPECT_TRUE(restored.value.at("archivedAt").is_null());
  EXPECT_EQ(knowledge_->notices(), std::vector<std::string>(4, "client " + id));
}

TEST_F(ClientCommandsTest, DeleteCanonicalisesTheIdForTheVaultAndTheIndex) {
  const Json ana = create_client("Ana Example");
  std::string shouted = ana.at("id");
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto deleted = input("delete_client", {{"id", "  " + shouted + " "}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_TRUE(deleted.value.is_null());
  EXPECT_EQ(knowledge_->notices(), std::vector<std::string>{"client " + ana.at("id").get<std::string>()});
  expect_refused(input("delete_client", {{"id", ana.at("id")}}), "not_found", "This client may have been deleted.");
}

TEST_F(ClientCommandsTest, AFailedNoticeIsTheReplyButTheEditStays) {
  const Json ana = create_client("Ana Example");
  knowledge_->refuse(WorkspaceError::validation("Choose an existing client."));
  expect_refused(input("update_client", with(update_of(ana), "phone", "0123")), "validation",
                 "Choose an existing client.");
  auto listed = call("list_clients");
  ASSERT_TRUE(listed.ok);
  const auto& clients = listed.value.at("clients");
  auto found = std::find_if(clients.begin(), clients.end(), [&](const Json& c) { return c.at("id") == ana.at("id"); });
  ASSERT_NE(found, clients.end());
  EXPECT_EQ(found->at("phone"), "0123");
  EXPECT_EQ(found->at("revision"), ana.at("revision").get<int>() + 1);
}

TEST_F(ClientCommandsTest, AnEmptyWorkspaceProposesTheFirstReference) {
  ASSERT_TRUE(exec("DELETE FROM clients").has_value());
  auto listed = call("list_clients");
  ASSERT_TRUE(listed.ok) << listed.value;
  EXPECT_EQ(listed.value, (Json{{"clients", Json::array()}, {"nextReference", "CL-001"}}));
  auto created = create_client("Ana Example");
  EXPECT_EQ(created.at("reference"), "CL-001");
  listed = call("list_clients");
  EXPECT_EQ(listed.value.at("nextReference"), "CL-002");
}

}  // namespace
}  // namespace talvorin::app::commands
