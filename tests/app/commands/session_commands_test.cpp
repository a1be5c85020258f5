// The session and transcript commands through the real command path on a real workspace:
// refusals with the sentences the page shows, the knowledge notices, and the transcript edit
// leases.
#include <gtest/gtest.h>

#include <set>

#include "app/commands/service_entries.hpp"
#include "tests/app/commands/workspace_commands_fixture.hpp"
#include "vault/sessions/transcription_runs.hpp"

namespace talvorin::app::commands {
namespace {

using testing::expect_refused;
using vault::testing::kTestClient;
using Json = nlohmann::ordered_json;

// Holds letters on purpose: the tests that send an identifier in upper case need something that
// changes.
constexpr const char* kS = "aaaaaaaa-0000-4000-8000-000000000001";
// Well formed but never stored, so it passes the identifier check and reaches the lookup. That is
// what separates a not_found answer from a validation one.
constexpr const char* kUnknown = "aaaaaaaa-0000-4000-8000-0000000000ff";

// Adds the transcript side to the workspace fixture. Its helpers read through the commands
// themselves, so tests compare what the page would receive and not what the vault holds
// internally.
class SessionCommandsTest : public testing::WorkspaceCommandsTest {
 protected:
  // A recorded session with a committed transcript of `words` words over two speakers.
  void add_transcribed(const std::string& id, std::size_t words = 20) {
    add_session(id, "Audio ready");
    // The order matters: the session row has to exist before transcription begins, and
    // generation(id) in the next statement is read after this call, so the payload carries the
    // generation the session has by then.
    ASSERT_TRUE(vault::sessions::begin_transcription(*vault_, id).has_value());
    auto committed =
        vault::sessions::persist_transcript(*vault_, vault::testing::make_payload(id, generation(id), words),
                                            domain::session::TranscriptOrigin::Full, std::nullopt);
    ASSERT_TRUE(committed.has_value()) << committed.error().message();
  }
  // Returns a value, so it can only use EXPECT; a gtest ASSERT needs a function returning void.
  // After a failed read the caller receives the refusal's value.
  Json transcript(const std::string& id) {
    auto read = input("get_transcript", {{"id", id}});
    EXPECT_TRUE(read.ok) << read.value;
    return read.value;
  }
  Json session(const std::string& id) {
    auto read = input("get_session", {{"id", id}});
    EXPECT_TRUE(read.ok) << read.value;
    return read.value;
  }
};

TEST_F(SessionCommandsTest, RefusalsCarryTheFrameworkTextOrThePartsSentence) {
  add_transcribed(kS);
  add_session("aaaaaaaa-0000-4000-8000-000000000002", "Recording");
  // The last two arguments fill archived_at. The text 't' is no real time, but it is enough for
  // the session to count as archived, as the "Restore this session" cases and the final archivedAt
  // check show.
  add_session("aaaaaaaa-0000-4000-8000-000000000003", "Audio ready", "recorded", ",archived_at", ",'t'");
  add_session("aaaaaaaa-0000-4000-8000-000000000004", "Notes draft", "notes");
  const std::string recording = "aaaaaaaa-0000-4000-8000-000000000002";
  const std::string archived = "aaaaaaaa-0000-4000-8000-000000000003";
  const std::string notes = "aaaaaaaa-0000-4000-8000-000000000004";
  // Taken from the stored transcript, so cases that use it name a line that exists and are refused
  // for their other fault.
  const std::string line = transcript(kS).at("lines").at(0).at("id");
  const nlohmann::json notes_input{{"clientId", kTestClient}, {"type", "Follow-up"}, {"date", "2026-12-16"}};
  const std::string args = "invalid args `input` for command ";
  // An empty code marks a refusal made while the arguments are decoded, where the expected text
  // stops after the command's name. The other cases name the service's code and the full sentence.
  struct Case {
    const char* name;
    std::string command;
    nlohmann::json input;
    std::string code;
    std::string message;
  };
  // Several cases sit just past a limit: 32769 letters of text, a line ID of 65, a hue of 360.
  // Blank text and a null text are told apart: the first is an empty message, the second no change
  // at all. Speaker IDs are compared after trimming, so "a" and " a " are duplicates. An extra key
  // is refused by create_notes_session and end_transcript_edit, but get_session passes over it and
  // goes on to complain about the malformed ID.
  const Case cases[] = {
      {"id missing", "get_session", nlohmann::json::object(), "", args + "`get_session`"},
      {"id not text", "get_session", {{"id", 1}}, "", args + "`get_session`"},
      {"notes session extra key",
       "create_notes_session",
       {{"clientId", kTestClient}, {"type", "Follow-up"}, {"date", "2026-12-16"}, {"room", "2"}},
       "",
       args + "`create_notes_session`"},
      {"unknown session type",
       "create_notes_session",
       {{"clientId", kTestClient}, {"type", "Intake"}, {"date", "2026-12-16"}},
       "",
       args + "`create_notes_session`"},
      {"lease key unknown",
       "end_transcript_edit",
       {{"leaseId", "x"}, {"sessionId", kS}},
       "",
       args + "`end_transcript_edit`"},
      {"speakers not a list",
       "update_session_speakers",
       {{"sessionId", kS}, {"speakers", "s1"}},
       "",
       args + "`update_session_speakers`"},
      {"malformed id, extra key",
       "get_session",
       {{"id", "abc"}, {"extra", true}},
       "validation",
       "Session ID is not a valid identifier."},
      {"unknown session", "get_session", {{"id", kUnknown}}, "not_found", "This session could not be found."},
      {"notes session bad client",
       "create_notes_session",
       {{"clientId", "Ana"}, {"type", "Follow-up"}, {"date", "2026-12-16"}},
       "validation",
       "Client ID is not a valid identifier."},
      {"notes session bad date",
       "create_notes_session",
       {{"clientId", kTestClient}, {"type", "Follow-up"}, {"date", "16/12/2026"}},
       "validation",
       "Session date must be formatted as YYYY-MM-DD."},
      {"archive id", "archive_session", {{"id", "abc"}}, "validation", "Session ID is not a valid identifier."},
      {"archive while recording",
       "archive_session",
       {{"id", recording}},
       "conflict",
       "Finish recording or stop transcription before archiving this session."},
      {"delete id", "delete_session", {{"id", "abc"}}, "validation", "Session ID is not a valid identifier."},
      {"delete while recording",
       "delete_session",
       {{"id", recording}},
       "conflict",
       "Finish recording or stop transcription before deleting this session."},
      {"delete unknown", "delete_session", {{"id", kUnknown}}, "not_found", "Session no longer exists."},
      {"restore unknown", "restore_session", {{"id", kUnknown}}, "not_found", "Session no longer exists."},
      {"no transcript",
       "get_transcript",
       {{"id", archived}},
       "not_found",
       "Transcript has not been generated for this session yet."},
      {"transcript id", "get_transcript", {{"id", "abc"}}, "validation", "Session ID is not a valid identifier."},
      {"edit id", "begin_transcript_edit", {{"id", "abc"}}, "validation", "Session ID is not a valid identifier."},
      {"edit archived",
       "begin_transcript_edit",
       {{"id", archived}},
       "conflict",
       "Restore this session before editing its transcript."},
      {"edit notes only",
       "begin_transcript_edit",
       {{"id", notes}},
       "conflict",
       "This notes-only session has no audio."},
      {"end malformed lease",
       "end_transcript_edit",
       {{"leaseId", "lease-1"}},
       "validation",
       "Edit token is not a valid identifier."},
      {"correction without change",
       "save_transcript_correction",
       {{"sessionId", kS}, {"lineId", line}, {"text", nullptr}},
       "validation",
       "Provide a speaker or text change to save."},
      {"correction blank text",
       "save_transcript_correction",
       {{"sessionId", kS}, {"lineId", line}, {"text", "\r\n  \n"}},
       "validation",
       "Transcript message cannot be empty."},
      {"correction too long",
       "save_transcript_correction",
       {{"sessionId", kS}, {"lineId", line}, {"text", std::string(32769, 'a')}},
       "validation",
       "Transcript message is too long."},
      {"correction control character",
       "save_transcript_correction",
       {{"sessionId", kS}, {"lineId", line}, {"text", "Hello\x07"}},
       "validation",
       "Transcript message cannot contain control characters."},
      {"correction line id too long",
       "save_transcript_correction",
       {{"sessionId", kS}, {"lineId", std::string(65, 'l')}, {"text", "Hi"}},
       "validation",
       "Line ID must be 64 characters or fewer."},
      {"correction unknown line",
       "save_transcript_correction",
       {{"sessionId", kS}, {"lineId", "nope"}, {"text", "Hi"}},
       "not_found",
       "Transcript line does not exist."},
      {"correction session id",
       "save_transcript_correction",
       {{"sessionId", "abc"}, {"lineId", line}, {"text", "Hi"}},
       "validation",
       "Session ID is not a valid identifier."},
      {"correction archived",
       "save_transcript_correction",
       {{"sessionId", archived}, {"lineId", line}, {"text", "Hi"}},
       "conflict",
       "Restore this session before editing its transcript."},
      {"no speakers",
       "update_session_speakers",
       {{"sessionId", kS}, {"speakers", Json::array()}},
       "validation",
       "Session must have between 1 and 24 speakers."},
      {"speaker colour",
       "update_session_speakers",
       {{"sessionId", kS}, {"speakers", {{{"id", "a"}, {"name", "A"}, {"role", "Client"}, {"color", 360}}}}},
       "validation",
       "Speaker colour must be a hue below 360 degrees."},
      {"speaker name control",
       "update_session_speakers",
       {{"sessionId", kS}, {"speakers", {{{"id", "a"}, {"name", "A\x1b"}, {"role", "Client"}, {"color", nullptr}}}}},
       "validation",
       "Speaker name cannot contain control characters."},
      {"duplicate trimmed ids",
       "update_session_speakers",
       {{"sessionId", kS},
        {"speakers",
         {{{"id", "a"}, {"name", "A"}, {"role", "Client"}, {"color", nullptr}},
          {{"id", " a "}, {"name", "B"}, {"role", "Other"}, {"color", nullptr}}}}},
       "validation",
       "Each speaker must have a unique identifier."},
  };
  // The cases share one workspace and run in order, so each refusal has to leave the sessions as
  // it found them for the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_refused(input(c.command, c.input), c.code, c.message);
  }
  // Twenty-five speakers with distinct IDs, s0 to s24, and otherwise ordinary fields, so that the
  // count is the only thing left to refuse. The empty list in the table above covers the lower
  // end.
  std::vector<nlohmann::json> too_many;
  for (int i = 0; i < 25; ++i) {
    too_many.push_back({{"id", "s" + std::to_string(i)}, {"name", "N"}, {"role", "Other"}, {"color", nullptr}});
  }
  expect_refused(input("update_session_speakers", {{"sessionId", kS}, {"speakers", too_many}}), "validation",
                 "Session must have between 1 and 24 speakers.");
  // Nothing refused was stored or announced.
  EXPECT_EQ(session(recording).at("status"), "Recording");
  // The recording session also survived an archive and a delete attempt, and the archived one
  // several edits.
  EXPECT_TRUE(session(archived).at("archivedAt").is_string());
  EXPECT_TRUE(knowledge_->notices().empty());
  // A refused begin_transcript_edit must not leave a lease open, since an open lease holds back
  // commits for its session.
  EXPECT_EQ(edits_->open_leases(), 0u);
}

TEST_F(SessionCommandsTest, GateComesFirstForEveryCommand) {
  // Runs parallel to inputs below: entry i of one belongs to entry i of the other, so a command
  // added here needs its input at the same position.
  const char* commands[] = {"list_sessions",
                            "get_session",
                            "create_notes_session",
                            "archive_session",
                            "restore_session",
                            "delete_session",
                            "get_transcript",
                            "begin_transcript_edit",
                            "save_transcript_correction",
                            "end_transcript_edit",
                            "update_session_speakers"};
  // Null means that the command takes no input. Several of the others are faulty on purpose, such
  // as the ID "abc" or the empty speaker list: if a command checked its input before the gate, the
  // answer would be a validation refusal instead of the expected one.
  const nlohmann::json inputs[] = {
      nullptr,
      {{"id", "abc"}},
      {{"clientId", kTestClient}, {"type", "Follow-up"}, {"date", "2026-12-16"}},
      {{"id", "abc"}},
      {{"id", "abc"}},
      {{"id", "abc"}},
      {{"id", "abc"}},
      {{"id", "abc"}},
      {{"sessionId", kS}, {"lineId", "l1"}, {"text", "Hi"}},
      {{"leaseId", "abc"}},
      {{"sessionId", kS}, {"speakers", Json::array()}},
  };
  // First pass with the vault still open, from a window other than the main one, so the window
  // alone explains the refusal.
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    SCOPED_TRACE(commands[i]);
    nlohmann::json args = inputs[i].is_null() ? nlohmann::json::object() : nlohmann::json{{"input", inputs[i]}};
    expect_refused(call(commands[i], args, "assistant"), "unauthorized_window",
                   "Workspace commands are only available from the main window.");
  }
  // Locked only now. The second pass calls from the main window, which leaves the lock as the one
  // reason to refuse.
  ASSERT_TRUE(vault_->lock().has_value());
  for (std::size_t i = 0; i < std::size(commands); ++i) {
    SCOPED_TRACE(commands[i]);
    nlohmann::json args = inputs[i].is_null() ? nlohmann::json::object() : nlohmann::json{{"input", inputs[i]}};
    expect_refused(call(commands[i], args), "vault_locked", "The workspace is locked.");
  }
}

TEST_F(SessionCommandsTest, ListingKeepsArchivedSessionsNewestDateFirst) {
  add_session("aaaaaaaa-0000-4000-8000-000000000011", "Audio ready");
  // The statement has no WHERE clause and changes each stored session, so it has to run while the
  // audio session is the only one. After the calls below it would move the April session to March
  // as well.
  ASSERT_TRUE(exec("UPDATE sessions SET session_date='2026-03-01', created_at='2026-03-01T10:00:00Z'").has_value());
  auto later_same_day =
      input("create_notes_session", {{"clientId", kTestClient}, {"type", "Check-in"}, {"date", " 2026-03-01 "}});
  ASSERT_TRUE(later_same_day.ok) << later_same_day.value;
  // The date was sent with a space on either side and is stored trimmed.
  EXPECT_EQ(later_same_day.value.at("date"), "2026-03-01");
  EXPECT_EQ(later_same_day.value.at("status"), "Notes draft");
  auto newest =
      input("create_notes_session", {{"clientId", kTestClient}, {"type", "Follow-up"}, {"date", "2026-04-01"}});
  ASSERT_TRUE(newest.ok);
  ASSERT_TRUE(input("archive_session", {{"id", "aaaaaaaa-0000-4000-8000-000000000011"}}).ok);

  auto listed = call("list_sessions");
  ASSERT_TRUE(listed.ok) << listed.value;
  std::vector<std::string> order;
  for (const auto& s : listed.value) order.push_back(s.at("id"));
  // April comes before March, and of the two sessions dated 2026-03-01 the one made through the
  // command is listed first. The archived session keeps its place by date and is not left out.
  EXPECT_EQ(order, (std::vector<std::string>{newest.value.at("id"), later_same_day.value.at("id"),
                                             "aaaaaaaa-0000-4000-8000-000000000011"}));
  EXPECT_TRUE(listed.value.at(2).at("archivedAt").is_string());
}

TEST_F(SessionCommandsTest, NotesSessionsFollowTheClientNotItsRecordingPreference) {
  // The client's preference is for notes only, which must not stop a notes session. Archiving the
  // client does stop it, as the second attempt shows.
  const Json quiet = create_client("Quiet Client", "NotesOnly");
  auto created =
      input("create_notes_session", {{"clientId", quiet.at("id")}, {"type", "Follow-up"}, {"date", "2026-12-16"}});
  ASSERT_TRUE(created.ok) << created.value;
  ASSERT_TRUE(input("archive_client", {{"id", quiet.at("id")}}).ok);
  expect_refused(
      input("create_notes_session", {{"clientId", quiet.at("id")}, {"type", "Follow-up"}, {"date", "2026-12-16"}}),
      "conflict", "Restore this client before starting a new session.");
  // Restoring the session brings its archived client back too.
  auto restored = input("restore_session", {{"id", created.value.at("id")}});
  ASSERT_TRUE(restored.ok) << restored.value;
  auto clients = call("list_clients").value.at("clients");
  for (const auto& client : clients) {
    if (client.at("id") == quiet.at("id")) {
      EXPECT_TRUE(client.at("archivedAt").is_null());
    }
  }
  const std::string id = created.value.at("id");
  // One notice each for the created session, the archived client and the restored session. The
  // refused creation adds none, and the client that came back with its session gets no notice of
  // its own.
  EXPECT_EQ(knowledge_->notices(),
            (std::vector<std::string>{"source " + id, "client " + quiet.at("id").get<std::string>(), "source " + id}));
}

TEST_F(SessionCommandsTest, ArchiveAndDeleteTellTheIndex) {
  add_transcribed(kS);
  auto archived = input("archive_session", {{"id", kS}});
  ASSERT_TRUE(archived.ok) << archived.value;
  // Archiving twice succeeds and keeps the first time stamp instead of writing a new one.
  auto again = input("archive_session", {{"id", kS}});
  ASSERT_TRUE(again.ok) << again.value;
  EXPECT_EQ(again.value.at("archivedAt"), archived.value.at("archivedAt"));
  // Makes the index fake refuse from here on. The restore then reports the index's error to the
  // page although its own change is already stored.
  knowledge_->refuse(WorkspaceError::validation("Choose an existing session."));
  expect_refused(input("restore_session", {{"id", kS}}), "validation", "Choose an existing session.");
  EXPECT_TRUE(session(kS).at("archivedAt").is_null()) << "the restore stays stored";
  // Lifts the refusal again, so that the delete below is not answered with the index's error.
  knowledge_->refuse(std::nullopt);
  std::string shouted = kS;
  // std::toupper takes an int that must fit unsigned char, hence the inner cast.
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto deleted = input("delete_session", {{"id", " " + shouted}});
  ASSERT_TRUE(deleted.ok) << deleted.value;
  EXPECT_TRUE(deleted.value.is_null());
  // Four successful or stored changes give only three notices. The last one carries the ID in
  // lower case and without the space, so the delete used the canonical form and not the text it
  // was sent.
  EXPECT_EQ(knowledge_->notices(), (std::vector<std::string>{std::string("source ") + kS, std::string("source ") + kS,
                                                             std::string("removed ") + kS}));
  expect_refused(input("get_session", {{"id", kS}}), "not_found", "This session could not be found.");
}

TEST_F(SessionCommandsTest, EditLeasesAreBoundedAndEndedByTheirCanonicalId) {
  add_transcribed(kS);
  auto first = input("begin_transcript_edit", {{"id", kS}});
  ASSERT_TRUE(first.ok) << first.value;
  // The lease brings the transcript along, the same one that get_transcript returns, so an editor
  // needs no second read.
  EXPECT_EQ(first.value.at("transcript"), transcript(kS));
  // A set, so that a lease ID handed out twice would leave it smaller than the number of leases.
  std::set<std::string> leases{first.value.at("id").get<std::string>()};
  // Starts at 1 because the first lease is already open. The loop fills the remaining places, and
  // the next request is the one too many.
  for (std::size_t i = 1; i < services::transcription::kMaxEditLeases; ++i) {
    auto lease = input("begin_transcript_edit", {{"id", kS}});
    ASSERT_TRUE(lease.ok) << lease.value;
    leases.insert(lease.value.at("id").get<std::string>());
  }
  EXPECT_EQ(leases.size(), services::transcription::kMaxEditLeases) << "every lease is new";
  expect_refused(input("begin_transcript_edit", {{"id", kS}}), "conflict",
                 "Finish editing another passage before opening this one.");

  // A lease never issued, and an issued one sent in upper case with spaces.
  auto never = input("end_transcript_edit", {{"leaseId", kUnknown}});
  // Ending a lease that does not exist succeeds with null and leaves the count alone, so a page
  // may end the same lease twice without an error.
  ASSERT_TRUE(never.ok);
  EXPECT_TRUE(never.value.is_null());
  EXPECT_EQ(edits_->open_leases(), services::transcription::kMaxEditLeases);
  std::string shouted = *leases.begin();
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Upper case and leading spaces are normalised before the lookup. Without that this would count
  // as an unknown lease, still succeed, and show only in the count below.
  ASSERT_TRUE(input("end_transcript_edit", {{"leaseId", "  " + shouted}}).ok);
  EXPECT_EQ(edits_->open_leases(), services::transcription::kMaxEditLeases - 1);
  // The place that was freed can be taken again at once.
  EXPECT_TRUE(input("begin_transcript_edit", {{"id", kS}}).ok);
  // Drops the leases that are still open together, without their IDs.
  edits_->reset_edits();
  EXPECT_FALSE(edits_->session_has_leases(kS));
}

TEST_F(SessionCommandsTest, ACommitWaitsForTheSessionsLeasesToEnd) {
  add_transcribed(kS);
  auto lease = input("begin_transcript_edit", {{"id", kS}});
  ASSERT_TRUE(lease.ok);
  // Atomic because the commit thread writes it while the test reads it. It is declared before the
  // thread, so it outlives the join in the jthread's destructor if an ASSERT returns early.
  std::atomic<bool> committed{false};
  // Runs on its own thread because with_edit_lock waits while the session has an open lease; on
  // the test's thread, the call that ends the lease would never be reached.
  std::jthread commit([&](std::stop_token stop) { edits_->with_edit_lock(kS, stop, [&] { committed = true; }); });
  // Another session's commit is not held back.
  std::stop_source never;
  // The lease on kS is still open here, yet this call returns true: leases hold back only their
  // own session. Its stop token is never triggered.
  EXPECT_TRUE(edits_->with_edit_lock("aaaaaaaa-0000-4000-8000-000000000009", never.get_token(), [] {}));
  EXPECT_FALSE(committed.load());
  // Ending the only lease lets the waiting commit through. The join then makes sure that its
  // callback has run before the flag is read.
  ASSERT_TRUE(input("end_transcript_edit", {{"leaseId", lease.value.at("id")}}).ok);
  commit.join();
  EXPECT_TRUE(committed.load());
}

TEST_F(SessionCommandsTest, CorrectionsAndRostersAreSavedAndAnnounced) {
  add_transcribed(kS);
  const Json before = transcript(kS);
  const std::string line = before.at("lines").at(0).at("id");
  // Exactly the longest text accepted; the refusal test sends one letter more.
  const std::string exact(32768, 'a');
  // With the space and the line break this is 32770 bytes, over the limit as sent. It is accepted
  // because the text is trimmed before it is measured.
  auto corrected =
      input("save_transcript_correction", {{"sessionId", kS}, {"lineId", line}, {"text", " " + exact + "\n"}});
  ASSERT_TRUE(corrected.ok) << corrected.value;
  EXPECT_EQ(corrected.value.at("lines").at(0).at("text"), exact);
  // The reply matches a fresh read, so the page can show it without loading the transcript again.
  EXPECT_EQ(corrected.value, transcript(kS));
  EXPECT_EQ(knowledge_->notices(), std::vector<std::string>{std::string("source ") + kS});
  // Cleared so that the next comparison sees only what the roster change announces.
  knowledge_->clear();

  // Renaming only: a roster notice. The same roster again: no notice.
  Json speakers = session(kS).at("speakers");
  // Has to hold before speakers[0] is changed.
  ASSERT_FALSE(speakers.empty());
  speakers[0]["name"] = "Clinician";
  // A selfSpeakerId of nothing but spaces is taken as none and comes back as null.
  auto renamed =
      input("update_session_speakers", {{"sessionId", kS}, {"speakers", speakers}, {"selfSpeakerId", "   "}});
  ASSERT_TRUE(renamed.ok) << renamed.value;
  EXPECT_EQ(renamed.value.at("speakers").at(0).at("name"), "Clinician");
  EXPECT_TRUE(renamed.value.at("selfSpeakerId").is_null());
  EXPECT_EQ(knowledge_->notices(), std::vector<std::string>{std::string("roster ") + kS});
  knowledge_->clear();
  // Sends back the roster just returned. Nothing differs from what is stored, so the command
  // succeeds without a notice.
  auto same = input("update_session_speakers", {{"sessionId", kS}, {"speakers", renamed.value.at("speakers")}});
  ASSERT_TRUE(same.ok) << same.value;
  EXPECT_TRUE(knowledge_->notices().empty());
}

TEST_F(SessionCommandsTest, TranscriptionUploadAndPlaybackCheckTheirInputBeforeTheirService) {
  add_session(kS, "Audio ready");
  add_session("aaaaaaaa-0000-4000-8000-000000000002", "Importing", "uploaded");
  add_session("aaaaaaaa-0000-4000-8000-000000000003", "Notes draft", "notes");
  // The order is used below: the first two entries cover transcription and analysis, the last two
  // the recording, each for therapist and client.
  const nlohmann::json granted = {
      {{"participant", {{"kind", "therapist"}}}, {"scope", "transcriptionAndAnalysis"}, {"decision", "granted"}},
      {{"participant", {{"kind", "client"}, {"clientId", kTestClient}}},
       {"scope", "transcriptionAndAnalysis"},
       {"decision", "granted"}},
      {{"participant", {{"kind", "therapist"}}}, {"scope", "recording"}, {"decision", "granted"}},
      {{"participant", {{"kind", "client"}, {"clientId", kTestClient}}},
       {"scope", "recording"},
       {"decision", "granted"}}};
  // Complete and acceptable as it stands. Each refusal below spoils a single key of it, so the
  // answer can be traced to that key.
  const nlohmann::json upload = {{"clientId", kTestClient},
                                 {"type", "Follow-up"},
                                 {"date", "2026-12-16"},
                                 {"audioToken", "aaaaaaaa-0000-4000-8000-00000000aaaa"},
                                 {"consents", granted}};
  // Takes the object by value, so upload stays intact from one case to the next.
  auto with = [](nlohmann::json object, const std::string& key, nlohmann::json value) {
    object[key] = std::move(value);
    return object;
  };
  expect_refused(input("start_transcription", {{"id", "abc"}}), "validation", "Session ID is not a valid identifier.");
  // The ID is good this time, so the call gets as far as the missing transcription service. The
  // malformed ID before it was refused earlier, without needing the service.
  expect_refused(input("start_transcription", {{"id", kS}}), "model_unavailable",
                 "Available when the on-device models are ready.");
  expect_refused(input("create_session", with(upload, "note", "x")), "",
                 "invalid args `input` for command `create_session`");
  expect_refused(input("create_session", with(upload, "consents", Json::array())), "conflict",
                 "Record consent for transcription and analysis first.");
  // Only the transcription entries are passed on, which clears the first consent check and stops
  // at the one for the recording.
  expect_refused(input("create_session", with(upload, "consents", Json{granted[0], granted[1]})), "conflict",
                 "Record consent for the recording first.");
  expect_refused(input("create_session", with(upload, "audioToken", "token")), "validation",
                 "Audio token is not a valid identifier.");
  // With nothing left to object to in the input, the absent import service is what refuses. This
  // has to run before that service is registered further down.
  expect_refused(input("create_session", upload), "internal", "Audio preparation is unavailable. Restart Talvorin.");
  expect_refused(input("get_playback_info", {{"id", "aaaaaaaa-0000-4000-8000-000000000003"}}), "conflict",
                 "This notes-only session has no audio.");
  expect_refused(input("get_playback_info", {{"id", "aaaaaaaa-0000-4000-8000-000000000002"}}), "vault_error",
                 "Talvorin couldn't read or save your data. Try again.");

  // Once their services are registered, they receive the checked input.
  std::vector<std::string> started;
  auto transcription = std::make_shared<TranscriptionStart>();
  // Stands in for the real start: it notes the ID it was given, then creates a job and reads its
  // record back, so the command has a genuine record to reply with.
  transcription->start = [&](const std::string& id) -> Result<workflow::jobs::JobRecord> {
    started.push_back(id);
    return jobs_
        ->get(jobs_
                  ->create_with_speaker(workflow::jobs::JobKind::transcription(id), "Transcribe conversation",
                                        std::nullopt)
                  .id())
        .value();
  };
  app_.state().manage(transcription);
  std::string shouted = kS;
  for (char& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto job = input("start_transcription", {{"id", shouted}});
  ASSERT_TRUE(job.ok) << job.value;
  EXPECT_EQ(job.value.at("label"), "Transcribe conversation");
  // The ID was sent in upper case and reaches the service in its canonical lower case.
  EXPECT_EQ(started, std::vector<std::string>{kS});
  std::vector<std::string> admitted;
  auto imports = std::make_shared<AudioImportAdmission>();
  // Notes what it was handed and then refuses, which shows both that the input arrives validated
  // and that the service's own sentence reaches the page unchanged.
  imports->admit = [&](const domain::session::ValidatedCreateSession& in) -> Result<domain::session::SessionRecord> {
    admitted.push_back(in.audio_token + " " + in.date);
    return std::unexpected(
        WorkspaceError::validation("This audio selection has expired. Choose the audio file again."));
  };
  app_.state().manage(imports);
  expect_refused(input("create_session", with(upload, "date", " 2026-12-16 ")), "validation",
                 "This audio selection has expired. Choose the audio file again.");
  // One entry only: the earlier create_session calls never got this far. The date sent as "
  // 2026-12-16 " arrives without its spaces.
  EXPECT_EQ(admitted, std::vector<std::string>{"aaaaaaaa-0000-4000-8000-00000000aaaa 2026-12-16"});
}

}  // namespace
}  // namespace talvorin::app::commands
