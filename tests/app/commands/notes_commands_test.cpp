// The notes commands through the real command path on a real audited workspace: the frame's
// gates, the framework's refusals of malformed input and the store's sentences, each in a table;
// what a command replies is what the next read shows.
#include <gtest/gtest.h>

#include "tests/app/commands/workspace_commands_fixture.hpp"

namespace talvorin::app::commands {
namespace {

using testing::Answer;
using testing::expect_refused;
using Json = nlohmann::ordered_json;

// One row per refusal. The name shows up only in the failure trace, and the message of a row
// without a code is never compared, because expect_cases builds that sentence from the command.
struct Case {
  const char* name;
  const char* command;
  nlohmann::json input;
  std::string code;  // empty: the framework's argument error
  std::string message;
};

// Builds a section in the shape a caller may send, which has no key: the store assigns that, and
// the first saved section comes back as "s1". The text is copied into the JSON value, so passing
// the c_str() of a temporary string is fine.
nlohmann::json section(const char* title, const char* guidance = "") {
  return {{"title", title}, {"kind", "prose"}, {"guidance", guidance}, {"clientShareable", false}, {"followUp", false}};
}

// Carries neither an ID nor an expected revision, which makes it a request for a new format. A
// test that means to change an existing one adds both members to the result.
nlohmann::json new_format(const char* name, nlohmann::json sections) {
  return {{"name", name}, {"sections", std::move(sections)}, {"length", "standard"}, {"personTerm", "patient"}};
}

class NotesCommandsTest : public testing::WorkspaceCommandsTest {
 protected:
  // Sends each row through the command path and compares code and sentence. Rows run in order on
  // the same workspace, so a row that was wrongly accepted could also change what later rows and
  // the checks after the table see.
  void expect_cases(std::span<const Case> cases) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      // The framework's sentence names the command, so a row with an empty code also proves which
      // command turned the input down.
      const std::string framework = std::string("invalid args `input` for command `") + c.command + "`";
      expect_refused(input(c.command, c.input), c.code, c.code.empty() ? framework : c.message);
    }
  }
};

TEST_F(NotesCommandsTest, OnlyTheMainWindowAndAnOpenWorkspaceRunThem) {
  // The two commands that write carry complete input, so a gate that let them through would not be
  // hidden behind an argument error.
  const std::pair<std::string, nlohmann::json> commands[] = {
      {"list_vocabulary", nlohmann::json::object()},
      {"get_learning", nlohmann::json::object()},
      {"list_note_formats", nlohmann::json::object()},
      {"get_note_sources_settings", nlohmann::json::object()},
      {"get_notes_settings", nlohmann::json::object()},
      {"create_vocabulary_term", {{"input", {{"term", "Sertraline"}, {"aliases", nlohmann::json::array()}}}}},
      {"forget_learning", {{"input", {{"expectedRevision", 1}}}}},
  };
  expect_gated(commands);
}

TEST_F(NotesCommandsTest, FormatsAreRefusedWithTheirSentencesAndListedWithoutTheBuiltIns) {
  // Saved before the table is built, because the stale rows need the ID of a real format. Its
  // revision is 1, as the delete at the end of the test confirms.
  auto saved = input("save_note_format", new_format("Intake", {section("Presenting concerns")}));
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value.at("sections").at(0).at("key"), "s1");
  EXPECT_EQ(saved.value.at("personTerm"), "patient");
  const std::string id = saved.value.at("id");
  // Nine sections are one more than the eight the refusal allows.
  nlohmann::json nine = nlohmann::json::array();
  for (int i = 0; i < 9; ++i) nine.push_back(section("S"));
  nlohmann::json stale = new_format("Intake", {section("Presenting concerns")});
  stale["id"] = id;
  // The body is the stored format unchanged, so the revision is the one thing wrong with it: 2 is
  // sent while 1 is stored.
  stale["expectedRevision"] = 2;
  const Case cases[] = {
      {"unknown key", "save_note_format",
       [] {
         // The lambda alters a copy of an otherwise valid format inside the row, so that one
         // unknown member is all that can cause the refusal.
         auto f = new_format("x", {section("a")});
         f["colour"] = "red";
         return f;
       }(),
       "", ""},
      {"unknown length", "save_note_format",
       [] {
         // A length outside the accepted set fails while the input is being parsed, so it gets the
         // framework's sentence and no validation code.
         auto f = new_format("x", {section("a")});
         f["length"] = "long";
         return f;
       }(),
       "", ""},
      {"section with a key", "save_note_format", new_format("x", {[] {
                                                              // "s1" is the very key the store hands out, yet
                                                              // sending it is refused as an unknown member:
                                                              // callers cannot choose section keys.
                                                              auto s = section("a");
                                                              s["key"] = "s1";
                                                              return s;
                                                            }()}),
       "", ""},
      {"nine sections", "save_note_format", new_format("x", nine), "validation",
       "Name the format and add one to eight sections."},
      {"guidance too long", "save_note_format", new_format("x", {section("a", std::string(301, 'g').c_str())}),
       "validation", "Keep guidance within 300 characters and remove control characters."},
      {"stale revision", "save_note_format", stale, "conflict", "This note format changed. Reload it before saving."},
      {"delete a built-in",
       "delete_note_format",
       {{"id", "soap"}, {"expectedRevision", 1}},
       "validation",
       "Note format ID is not a valid identifier."},
      {"delete at a stale revision",
       "delete_note_format",
       {{"id", id}, {"expectedRevision", 3}},
       "conflict",
       "This note format changed. Reload it before deleting."},
  };
  expect_cases(cases);
  auto listed = call("list_note_formats");
  ASSERT_TRUE(listed.ok) << listed.value;
  // One entry means two things: no refused save left a format behind, and built-in ones such as
  // "soap" are not listed.
  ASSERT_EQ(listed.value.size(), 1u);
  // Comparing the whole object shows that the stale save changed nothing, not even the revision.
  EXPECT_EQ(listed.value.at(0), saved.value);
  auto deleted = input("delete_note_format", {{"id", id}, {"expectedRevision", 1}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  // The delete replies with a settings object instead of null, and the default format in it is not
  // the deleted one.
  EXPECT_EQ(deleted.value.at("noteDefaults").at("formatId"), "summary");
  EXPECT_TRUE(call("list_note_formats").value.empty());
}

TEST_F(NotesCommandsTest, VocabularyRefusalsAndTheListAfterEachChange) {
  // The alias matters later: the row that sends "ZOLOFT" must collide with it.
  auto created = input("create_vocabulary_term", {{"term", "Sertraline"}, {"aliases", {"Zoloft"}}});
  ASSERT_TRUE(created.ok) << created.value;
  const std::string id = created.value.at("id");
  nlohmann::json nine_aliases = nlohmann::json::array();
  for (int i = 0; i < 9; ++i) nine_aliases.push_back("alias " + std::to_string(i));
  // Uniqueness ignores case and covers terms and aliases together: "calm" repeats "Calm" within
  // one entry, and "ZOLOFT" meets the stored alias "Zoloft" under a different term. Revision 0 is
  // a validation error, while a well-formed but wrong revision such as 5 is a conflict. A term
  // made with create_vocabulary_term is approved from the start, so approving it at its true
  // revision still conflicts.
  const Case cases[] = {
      {"aliases missing", "create_vocabulary_term", {{"term", "Calm"}}, "", ""},
      {"one letter",
       "create_vocabulary_term",
       {{"term", "a"}, {"aliases", nlohmann::json::array()}},
       "validation",
       "Use a word or phrase of at least two characters."},
      {"nine aliases",
       "create_vocabulary_term",
       {{"term", "Calm"}, {"aliases", nine_aliases}},
       "validation",
       "Use at most 8 aliases per term."},
      {"alias differing only in case",
       "create_vocabulary_term",
       {{"term", "Calm"}, {"aliases", {"calm"}}},
       "validation",
       "Each term and alias must be different."},
      {"already saved as an alias",
       "create_vocabulary_term",
       {{"term", "Lustral"}, {"aliases", {"ZOLOFT"}}},
       "conflict",
       "This term is already saved. Review its entry."},
      {"approve at revision 0",
       "approve_vocabulary_term",
       {{"id", id}, {"expectedRevision", 0}},
       "validation",
       "Reload the vocabulary and try again."},
      {"approve an approved term",
       "approve_vocabulary_term",
       {{"id", id}, {"expectedRevision", 1}},
       "conflict",
       "This vocabulary entry is already approved."},
      {"delete at a stale revision",
       "delete_vocabulary_term",
       {{"id", id}, {"expectedRevision", 5}},
       "conflict",
       "This vocabulary entry changed. Reload it and try again."},
      {"search over two lines",
       "suggest_clinical_vocabulary",
       {{"query", "ser\ntra"}},
       "validation",
       "Enter a single-line vocabulary search of at most 128 characters."},
  };
  expect_cases(cases);
  auto list = call("list_vocabulary");
  ASSERT_TRUE(list.ok) << list.value;
  // The list holds exactly what the create replied, so none of the refused rows added or altered
  // an entry.
  EXPECT_EQ(list.value.at("terms"), Json::array({created.value}));
  // One letter between spaces is no error: the search succeeds with an empty list, unlike a
  // one-letter term, which is refused when saved.
  auto short_search = input("suggest_clinical_vocabulary", {{"query", " s "}});
  ASSERT_TRUE(short_search.ok);
  EXPECT_TRUE(short_search.value.empty());
  // Revision 1 is still current, since the refused approvals and the refused delete did not move
  // it.
  auto deleted = input("delete_vocabulary_term", {{"id", id}, {"expectedRevision", 1}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_TRUE(deleted.value.is_null());
  EXPECT_TRUE(call("list_vocabulary").value.at("terms").empty());
}

TEST_F(NotesCommandsTest, LearningRefusalsAndTheViewEachChangeReplies) {
  auto view = call("get_learning");
  ASSERT_TRUE(view.ok) << view.value;
  // These are the settings before anything was saved. Json keeps its members in order and compares
  // them that way, so the order in the reply counts too.
  EXPECT_EQ(view.value.at("settings"), (Json{{"learnFromEdits", true}, {"useLearned", true}, {"revision", 1}}));
  // The UUID belongs to nothing in the workspace but is well formed, so it passes the ID check
  // that "x" fails and reaches the lookup. The same unknown ID gives a conflict when accepted as
  // an offer and not_found when reconfirmed as a preference.
  const Case cases[] = {
      {"settings without a revision",
       "save_learning_settings",
       {{"learnFromEdits", true}, {"useLearned", false}},
       "",
       ""},
      {"unknown rule",
       "add_learning_preference",
       {{"formatId", "soap"}, {"sectionKey", "plan"}, {"rule", "terse"}},
       "",
       ""},
      {"stale settings",
       "save_learning_settings",
       {{"learnFromEdits", true}, {"useLearned", false}, {"expectedRevision", 4}},
       "conflict",
       "Learning settings changed. Refresh them before saving."},
      {"unknown format",
       "add_learning_preference",
       {{"formatId", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"sectionKey", "plan"}, {"rule", "prose"}},
       "not_found",
       "Format not found."},
      {"decide a malformed id",
       "decide_learning_preference",
       {{"id", "x"}, {"expectedRevision", 1}, {"decision", "accept"}},
       "validation",
       "Preference ID is not a valid identifier."},
      {"accept an unknown offer",
       "decide_learning_preference",
       {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"expectedRevision", 1}, {"decision", "accept"}},
       "conflict",
       "This suggestion no longer has enough recent support. Refresh learning settings."},
      {"reconfirm an unknown one",
       "reconfirm_learning_preference",
       {{"id", "0f8fad5b-d9cb-469f-a165-70867728950e"}, {"expectedRevision", 1}},
       "not_found",
       "Accepted preference not found."},
      {"wording equal but for case",
       "add_note_terminology",
       {{"preferred", "Client"}, {"unwanted", "client"}},
       "validation",
       "Preferred wording must differ from the word it replaces."},
      {"forget at a stale revision",
       "forget_learning",
       {{"expectedRevision", 9}},
       "conflict",
       "Learning settings changed. Refresh them before continuing."},
  };
  expect_cases(cases);
  // "dap" is accepted although this test saved no format, and the rule is sent as a code but comes
  // back with a readable label.
  auto added = input("add_learning_preference", {{"formatId", "dap"}, {"sectionKey", "plan"}, {"rule", "bullets"}});
  ASSERT_TRUE(added.ok) << added.value;
  ASSERT_EQ(added.value.at("preferences").size(), 1u);
  EXPECT_EQ(added.value.at("preferences").at(0).at("label"), "Use bullet points");
  EXPECT_EQ(call("get_learning").value, added.value);
  // Revision 1 is accepted even after a preference was added: adding one does not advance the
  // settings revision. Saving the settings does, from 1 to 2.
  auto saved =
      input("save_learning_settings", {{"learnFromEdits", false}, {"useLearned", true}, {"expectedRevision", 1}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value.at("settings").at("revision"), 2);
}

TEST_F(NotesCommandsTest, TheNoteSourcesSwitchKeepsTheLastValue) {
  EXPECT_EQ(call("get_note_sources_settings").value, (Json{{"showSources", false}}));
  // The string "yes" is not converted to a boolean; it fails as an argument error.
  expect_refused(input("save_note_sources_settings", {{"showSources", "yes"}}), "",
                 "invalid args `input` for command `save_note_sources_settings`");
  auto saved = input("save_note_sources_settings", {{"showSources", true}});
  ASSERT_TRUE(saved.ok) << saved.value;
  EXPECT_EQ(saved.value, (Json{{"showSources", true}}));
  // A separate read shows that the value was stored and not just echoed.
  EXPECT_EQ(call("get_note_sources_settings").value, (Json{{"showSources", true}}));
}

}  // namespace
}  // namespace talvorin::app::commands
