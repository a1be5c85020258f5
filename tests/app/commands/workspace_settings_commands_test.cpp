// The settings screen's commands through the real command path on a real workspace: the
// framework's refusals of malformed input, the vault's refusals in their order, the revision
// rule, and that a refused save changes nothing.
#include <gtest/gtest.h>

#include "tests/app/commands/workspace_commands_fixture.hpp"

namespace talvorin::app::commands {
namespace {

using testing::Answer;
using testing::expect_refused;
using Json = nlohmann::ordered_json;

constexpr const char* kStoredFormat = "5b1e3c9e-2a7d-4c1f-9e55-0d5c2b7a9e10";
constexpr const char* kDeletedFormat = "8a4f1d2c-6b3e-4f70-a1d2-9c8b7a6f5e41";

class WorkspaceSettingsCommandsTest : public testing::WorkspaceCommandsTest {
 protected:
  Json settings() {
    auto read = call("get_workspace_settings");
    EXPECT_TRUE(read.ok) << read.value;
    return read.value;
  }
  // What the settings screen sends back for the settings it read.
  static nlohmann::json save_of(const Json& read) {
    return {{"role", "Counsellor"},
            {"sessionDefaults", {{"type", "Follow-up"}, {"language", "en"}, {"speakers", "3"}}},
            {"noteDefaults", {{"formatId", "soap"}}},
            {"expectedRevision", read.at("revision")}};
  }
  void add_stored_format() {
    ASSERT_TRUE(exec(std::string("INSERT INTO note_formats(id,clinician_id,name,sections,length,person_term,"
                                 "revision,created_at,updated_at) VALUES ('") +
                     kStoredFormat +
                     "',1,'Mine','[{\"clientShareable\":false,\"followUp\":false,\"key\":\"s1\",\"title\":\"Notes\","
                     "\"kind\":\"prose\",\"guidance\":\"\"}]','\"brief\"','\"client\"',1,'t','t')")
                    .has_value());
  }
};

nlohmann::json with(nlohmann::json object, const nlohmann::json::json_pointer& at, nlohmann::json value) {
  object[at] = std::move(value);
  return object;
}
nlohmann::json without(nlohmann::json object, const nlohmann::json::json_pointer& at) {
  object[at.parent_pointer()].erase(at.back());
  return object;
}

TEST_F(WorkspaceSettingsCommandsTest, RefusalsCarryTheFrameworkTextOrTheSettingsSentence) {
  const Json before = settings();
  const auto save = save_of(before);
  const std::string args = "invalid args `input` for command `save_workspace_settings`";
  using P = nlohmann::json::json_pointer;
  struct Case {
    const char* name;
    nlohmann::json args;
    std::string code;  // empty: the framework's argument error
    std::string message;
  };
  const Case cases[] = {
      {"input missing", nlohmann::json::object(), "", args},
      {"input not an object", {{"input", "Counsellor"}}, "", args},
      {"role missing", {{"input", without(save, P("/role"))}}, "", args},
      {"defaults missing", {{"input", without(save, P("/sessionDefaults"))}}, "", args},
      {"speakers missing", {{"input", without(save, P("/sessionDefaults/speakers"))}}, "", args},
      {"format missing", {{"input", without(save, P("/noteDefaults/formatId"))}}, "", args},
      {"revision missing", {{"input", without(save, P("/expectedRevision"))}}, "", args},
      {"role not text", {{"input", with(save, P("/role"), 5)}}, "", args},
      {"revision as text", {{"input", with(save, P("/expectedRevision"), "1")}}, "", args},
      {"revision fractional", {{"input", with(save, P("/expectedRevision"), 1.5)}}, "", args},
      {"unknown session type", {{"input", with(save, P("/sessionDefaults/type"), "Intake")}}, "", args},
      {"language other than en", {{"input", with(save, P("/sessionDefaults/language"), "fr")}}, "", args},
      {"speakers outside the list", {{"input", with(save, P("/sessionDefaults/speakers"), "4")}}, "", args},
      {"unknown key in note defaults", {{"input", with(save, P("/noteDefaults/name"), "SOAP")}}, "", args},
      {"revision zero",
       {{"input", with(save, P("/expectedRevision"), 0)}},
       "validation",
       "Settings revision must be a positive integer."},
      // The revision is checked before the role, the role before the format.
      {"revision negative with a bad role",
       {{"input", with(with(save, P("/expectedRevision"), -3), P("/role"), "a\x01")}},
       "validation",
       "Settings revision must be a positive integer."},
      {"role control character",
       {{"input", with(save, P("/role"), "Coun\x07sellor")}},
       "validation",
       "Role cannot contain control characters."},
      {"role line break",
       {{"input", with(save, P("/role"), "Coun\nsellor")}},
       "validation",
       "Role cannot contain control characters."},
      {"role over-long",
       {{"input", with(with(save, P("/role"), std::string(81, 'r')), P("/noteDefaults/formatId"), "x")}},
       "validation",
       "Role must be 80 characters or fewer."},
      {"format neither word nor UUID",
       {{"input", with(save, P("/noteDefaults/formatId"), "soap2")}},
       "validation",
       "Choose an existing note format."},
      {"format deleted",
       {{"input", with(save, P("/noteDefaults/formatId"), kDeletedFormat)}},
       "not_found",
       "This note format is no longer available. Choose another."},
      {"stale revision",
       {{"input", with(save, P("/expectedRevision"), before.at("revision").get<std::int64_t>() + 100)}},
       "conflict",
       "Settings changed in another operation. Reload settings and try again."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(call("save_workspace_settings", c.args), c.code, c.message);
  }
  EXPECT_EQ(settings(), before) << "a refused save leaves the settings and their revision alone";
}

TEST_F(WorkspaceSettingsCommandsTest, OnlyTheMainWindowAndAnOpenWorkspaceRunThem) {
  const auto save = save_of(settings());
  const std::pair<std::string, nlohmann::json> commands[] = {
      {"get_workspace_settings", nlohmann::json::object()},
      {"save_workspace_settings", {{"input", save}}},
  };
  expect_gated(commands);
}

TEST_F(WorkspaceSettingsCommandsTest, ASaveRaisesTheRevisionOnceAndKeepsTheStoredName) {
  add_stored_format();
  const Json before = settings();
  auto save = save_of(before);
  save["role"] = "   ";
  save["noteDefaults"]["formatId"] = kStoredFormat;
  save["profile"] = {{"name", "Someone Else"}};  // ignored: the name follows the account
  save["sessionDefaults"]["mood"] = "calm";      // ignored beside the defaults

  auto saved = input("save_workspace_settings", save);
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value.at("profile"), (Json{{"name", before.at("profile").at("name")}, {"role", "Therapist"}}));
  EXPECT_EQ(saved.value.at("sessionDefaults"), (Json{{"type", "Follow-up"}, {"language", "en"}, {"speakers", "3"}}));
  EXPECT_EQ(saved.value.at("noteDefaults"), (Json{{"formatId", kStoredFormat}}));
  EXPECT_EQ(saved.value.at("revision"), before.at("revision").get<std::int64_t>() + 1);
  EXPECT_NE(saved.value.at("updatedAt"), before.at("updatedAt"));
  EXPECT_EQ(settings(), saved.value) << "the reply is what is stored";

  // The second save from the same read loses and leaves the first one's values.
  save["role"] = "Psychologist";
  expect_refused(input("save_workspace_settings", save), "conflict",
                 "Settings changed in another operation. Reload settings and try again.");
  EXPECT_EQ(settings(), saved.value);
  EXPECT_TRUE(app_.events().empty()) << "saving sends no settings event";
}

}  // namespace
}  // namespace talvorin::app::commands
