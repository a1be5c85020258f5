// The note drafting and version commands through the real command path on a real audited
// workspace: the frame's gates, the inputs refused before any work with their sentences, a
// drafting start refused while the models are not ready (no job is listed), and a notes-only
// session's notes saved, finalised, amended and finalised again, each write heard by the index.
#include <gtest/gtest.h>

#include "ondevice/engine/model_coordinator.hpp"
#include "services/summary/summary_service.hpp"
#include "tests/app/commands/workspace_commands_fixture.hpp"

namespace talvorin::app::commands {
namespace {

using testing::expect_refused;
using Json = nlohmann::ordered_json;

// A well-formed UUID that no test here gives to a session, so an input that passes every check
// still ends in not_found.
constexpr const char* kSession = "3b241101-e2bb-4255-8caf-4136c566a962";

// Adds a model coordinator and a summary service to the base fixture's workspace. Both are built
// from members of the base (dir_, jobs_, vault_, knowledge_), so they are set up after it and
// stopped before it.
class SummaryCommandsTest : public testing::WorkspaceCommandsTest {
 protected:
  void SetUp() override {
    WorkspaceCommandsTest::SetUp();
    ondevice::engine::SidecarOptions options;
    options.work_folder = dir_ / "models";
    std::filesystem::create_directories(options.work_folder);
    // Reads options.work_folder before options is moved into the sidecar client in the next
    // statement; swapping the two would hand the state a moved-from path. State and client must
    // name the same folder.
    auto state = std::make_shared<ondevice::engine::ModelCoordinatorState>(
        options.work_folder, jobs_, std::make_shared<workflow::events::WorkspaceEvents>(), std::nullopt);
    coordinator_ = ondevice::engine::ModelCoordinator::create_with(
        ondevice::engine::SidecarClient::create(std::move(options)), state);
    // The service shares jobs_ with the coordinator state, and knowledge_ is the object whose
    // notices the last test counts.
    service_ = services::summary::SummaryService::create({vault_, coordinator_, jobs_, knowledge_});
    app_.state().manage(service_);
  }
  void TearDown() override {
    // The state holds jobs_ and a path under dir_, so it is shut down before the base fixture
    // tears down.
    coordinator_->state().shut_down();
    WorkspaceCommandsTest::TearDown();
  }

  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<services::summary::SummaryService> service_;
};

// The inputs use the field names each command expects ("id" for get_summary and
// list_note_versions, "sessionId" for the rest), so a refusal comes from the gate and not from the
// shape of the arguments.
TEST_F(SummaryCommandsTest, OnlyTheMainWindowAndAnOpenWorkspaceRunThem) {
  const std::pair<std::string, nlohmann::json> commands[] = {
      {"start_summary", {{"input", {{"sessionId", kSession}, {"clientSpeakerId", "speaker-1"}, {"formatId", "soap"}}}}},
      {"draft_note_from_recap", {{"input", {{"sessionId", kSession}, {"formatId", "soap"}}}}},
      {"get_summary", {{"input", {{"id", kSession}}}}},
      {"list_note_versions", {{"input", {{"id", kSession}}}}},
      {"get_note_version", {{"input", {{"sessionId", kSession}, {"version", 1}}}}},
      {"finalise_note", {{"input", {{"sessionId", kSession}, {"expectedRevision", 1}}}}},
  };
  expect_gated(commands);
}

TEST_F(SummaryCommandsTest, InputsAreRefusedBeforeAnyWork) {
  // One row of the refusal table. When code is empty, message is not read, because the loop builds
  // the expected text from the command name.
  struct Case {
    const char* name;
    const char* command;
    nlohmann::json input;
    std::string code;  // empty: the framework's argument error
    std::string message;
  };
  // Always writes all three fields, so rows that test a missing or surplus field spell out their
  // JSON by hand.
  const auto start = [](std::string session, std::string speaker, std::string format) {
    return nlohmann::json{{"sessionId", session}, {"clientSpeakerId", speaker}, {"formatId", format}};
  };
  // The first row has two wrong fields and expects the session's sentence, which fixes the order:
  // session ID before format. The speaker rows pin the limit from both sides: 81 bytes is refused
  // as validation, while 80 passes the check and fails only on the missing session. Rows with an
  // empty code have a field missing, surplus or misnamed, so the input record itself is rejected
  // before its values are judged.
  const Case cases[] = {
      {"session and format both wrong", "start_summary", start("abc", "speaker-1", "nope"), "validation",
       "Session ID is not a valid identifier."},
      {"format neither a word nor a UUID", "start_summary", start(kSession, "speaker-1", "nope"), "validation",
       "Choose an existing note format."},
      {"the notes format", "start_summary", start(kSession, "speaker-1", "notes"), "validation",
       "Choose a format for this draft."},
      {"the notes format from a recap",
       "draft_note_from_recap",
       {{"sessionId", kSession}, {"formatId", "notes"}},
       "validation",
       "Choose a format for this draft."},
      {"empty speaker", "start_summary", start(kSession, "", "soap"), "validation",
       "Choose a speaker from this session."},
      {"81-byte speaker", "start_summary", start(kSession, std::string(81, 's'), "soap"), "validation",
       "Choose a speaker from this session."},
      {"speaker with a tab", "start_summary", start(kSession, "a\tb", "soap"), "validation",
       "Choose a speaker from this session."},
      {"speaker with DEL", "start_summary", start(kSession, "a\x7f", "soap"), "validation",
       "Choose a speaker from this session."},
      {"80-byte speaker reaches the store", "start_summary", start(kSession, std::string(80, 's'), "soap"), "not_found",
       "This session could not be found."},
      {"start without a speaker", "start_summary", {{"sessionId", kSession}, {"formatId", "soap"}}, "", ""},
      {"recap with a speaker",
       "draft_note_from_recap",
       {{"sessionId", kSession}, {"formatId", "soap"}, {"clientSpeakerId", "s"}},
       "",
       ""},
      {"summary by sessionId", "get_summary", {{"sessionId", kSession}}, "", ""},
      {"summary id", "get_summary", {{"id", "ABC"}}, "validation", "Session ID is not a valid identifier."},
      {"versions by sessionId", "list_note_versions", {{"sessionId", kSession}}, "", ""},
      {"version 0",
       "get_note_version",
       {{"sessionId", kSession}, {"version", 0}},
       "validation",
       "Choose an existing note version."},
      {"edits with a bad id",
       "save_summary_edits",
       {{"sessionId", "x"},
        {"document", {{"type", "doc"}, {"content", nlohmann::json::array()}}},
        {"expectedRevision", 1}},
       "validation",
       "Session ID is not a valid identifier."},
  };
  for (const Case& c : cases) {
    // All rows share the same assertion line, so the trace is what names the failing row.
    SCOPED_TRACE(c.name);
    // For the row "summary by sessionId" this gives: invalid args `input` for command
    // `get_summary`.
    const std::string framework = std::string("invalid args `input` for command `") + c.command + "`";
    expect_refused(input(c.command, c.input), c.code, c.code.empty() ? framework : c.message);
  }
  // Checked once after all rows, so it also covers the 80-byte speaker, whose start got past
  // validation.
  EXPECT_EQ(call("list_jobs").value, Json::array()) << "a refused start lists no job";
}

// Each write takes the revision returned by the last successful one, so the steps cannot be
// reordered. Create, save and amend return it at the top level, finalise under "session".
TEST_F(SummaryCommandsTest, NotesAreFinalisedAmendedAndFinalisedAgainKeepingEveryVersion) {
  const auto client = create_client("Ana Example");
  auto created =
      input("create_notes_session", {{"clientId", client.at("id")}, {"type", "Follow-up"}, {"date", "2026-12-16"}});
  ASSERT_TRUE(created.ok) << created.value;
  const std::string id = created.value.at("id");
  auto empty = input("get_summary", {{"id", id}});
  ASSERT_TRUE(empty.ok) << empty.value;
  // A session without a note is a successful answer of kind "empty", not a not_found.
  EXPECT_EQ(empty.value, Json({{"kind", "empty"}}));
  // Drops what was heard while the client and session were created, so the count at the end starts
  // with the first save.
  knowledge_->clear();

  // The tab is deliberate: notes may contain one, though a speaker ID may not.
  auto saved = input("save_clinician_notes", {{"sessionId", id},
                                              {"notes", "Slept badly.\tWork was hard."},
                                              {"expectedRevision", created.value.at("revision")}});
  ASSERT_TRUE(saved.ok) << saved.value;
  // The text is three bytes and the revision is current, so only the carriage return can cause
  // this refusal.
  expect_refused(input("save_clinician_notes",
                       {{"sessionId", id}, {"notes", "a\rb"}, {"expectedRevision", saved.value.at("revision")}}),
                 "validation", "Keep clinician notes within 16 KB and remove control characters.");
  // Still uses the revision from the first save, which shows that the refused save did not advance
  // it.
  auto first = input("finalise_note", {{"sessionId", id}, {"expectedRevision", saved.value.at("revision")}});
  ASSERT_TRUE(first.ok) << first.value;
  EXPECT_EQ(first.value.at("session").at("status"), "Completed");
  const auto revision = first.value.at("session").at("revision");
  // The revision is the latest, so the conflict comes from the finalised state and not from a
  // stale number.
  expect_refused(input("finalise_note", {{"sessionId", id}, {"expectedRevision", revision}}), "conflict",
                 "Amend the finalised note before editing it.");
  auto amended = input("amend_note", {{"sessionId", id}, {"expectedRevision", revision}});
  ASSERT_TRUE(amended.ok) << amended.value;
  EXPECT_EQ(amended.value.at("status"), "Notes draft");
  // The note is a draft again after the first amend, so a second one has nothing finalised to work
  // on.
  expect_refused(input("amend_note", {{"sessionId", id}, {"expectedRevision", amended.value.at("revision")}}),
                 "conflict", "Only a finalised note can be amended.");
  auto again =
      input("save_clinician_notes",
            {{"sessionId", id}, {"notes", "Slept better."}, {"expectedRevision", amended.value.at("revision")}});
  ASSERT_TRUE(again.ok) << again.value;
  auto second = input("finalise_note", {{"sessionId", id}, {"expectedRevision", again.value.at("revision")}});
  ASSERT_TRUE(second.ok) << second.value;

  auto versions = input("list_note_versions", {{"id", id}});
  ASSERT_TRUE(versions.ok) << versions.value;
  ASSERT_EQ(versions.value.size(), 2u);
  // Newest first: version 2 is at index 0.
  EXPECT_EQ(versions.value.at(0).at("version"), 2);
  EXPECT_EQ(versions.value.at(1).at("version"), 1);
  auto one = input("get_note_version", {{"sessionId", id}, {"version", 1}});
  ASSERT_TRUE(one.ok) << one.value;
  // Version 1 keeps its own text although the notes now read "Slept better." The search starts
  // after the tab because dump() writes a tab as a backslash and a t.
  EXPECT_NE(one.value.at("document").dump().find("Work was hard."), std::string::npos);
  EXPECT_EQ(one.value.at("info"), versions.value.at(1));
  // One past the latest version, the nearest number that does not exist.
  expect_refused(input("get_note_version", {{"sessionId", id}, {"version", 3}}), "not_found",
                 "This note version is unavailable.");
  // Five writes succeed: save, finalise, amend, save, finalise. The refused save, finalise and
  // amend add nothing, nor do the reads.
  const std::vector<std::string> heard(5, "source " + id);
  EXPECT_EQ(knowledge_->notices(), heard) << "every note write is heard, the refused ones are not";
}

}  // namespace
}  // namespace talvorin::app::commands
