// The activity log as the user sees it: pages with names, verification and the CSV export,
// on a real vault whose log and anchor can be tampered with.
#include <fcntl.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <regex>

#include "tests/vault/audit/audit_fixture.hpp"
#include "vault/audit/activity_log.hpp"

namespace talvorin::vault::testing {
namespace {

using K = da::AuditEventKind;

constexpr const char* kClient = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kSession = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
// A fixed check time that comes back as checkedAtMs, which lets the tests compare the whole
// verification JSON as one string.
constexpr std::uint64_t kNow = 1'750'000'000'000;

class ActivityLogTest : public AuditVaultTest {
 public:
  void SetUp() override {
    AuditVaultTest::SetUp();
    ASSERT_TRUE(open().has_value());
  }
  // This changes rows without appending an audit event, so tests can edit clients and sessions
  // while the log's sequence numbers stay predictable.
  Status exec(const std::string& sql) {
    return vault_->with_write_connection([&](Connection& db) { return db.exec_or_error(sql); });
  }
  // `count` events of one audited write.
  Status append(int count, K kind = K::Unlocked, std::optional<domain::Uuid> object = std::nullopt) {
    return with_audited_transaction(*vault_, [&](Connection& tx, da::AuditHead& head) -> Status {
      // Each append builds on the head returned by the one before, so head must be reassigned on
      // every turn. TRY leaves at the first failure and hands the error to the transaction.
      for (int i = 0; i < count; ++i) head = TRY(append_audit_event(tx, head, kind, object));
      return {};
    });
  }
  // Without a cursor this is the newest page.
  Result<domain::audit::activity_log::ActivityLogPage> page(std::optional<std::string> cursor = std::nullopt) {
    return audit::activity_log::activity_log_page(*vault_, *anchors_, cursor, kNow);
  }
  // The name goes into the SQL unescaped, so it must not contain a single quote.
  void add_client(const std::string& name) {
    ASSERT_TRUE(exec("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,"
                     "updated_at) VALUES ('" +
                     std::string(kClient) + "','" + name +
                     "','CL-001','','','','','',"
                     "'lilac','t','t')")
                    .has_value());
  }
  // Returns the bytes written and passes the outcome back through status, so a test can check both
  // what a refused export reports and what it left in the file. The test opens and closes the
  // descriptor itself, and O_TRUNC clears an earlier export.
  std::string exported(Status& status) {
    const fs::path path = dir_ / "log.csv";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    status = audit::activity_log::export_activity_log(*vault_, *anchors_, fd);
    ::close(fd);
    // Binary mode keeps the CRLF line ends exactly as exported.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }
};

TEST_F(ActivityLogTest, CursorsMustBeAPositiveSequence) {
  // Signs, spaces, leading zeros and trailing letters are refused, not trimmed or partly read. The
  // last value is 2^63, one more than a signed 64-bit integer holds, and the 20-digit one is
  // larger still.
  const char* refused[] = {"0", "012", "+1", "-1", "1a", "", " 1", "12345678901234567890", "9223372036854775808"};
  for (const char* cursor : refused) {
    SCOPED_TRACE(cursor);
    auto result = page(cursor);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().code(), WorkspaceErrorCode::Validation);
    EXPECT_EQ(result.error().message(), "Choose an available activity log page.");
  }
  // 2^63 - 1 is the largest cursor accepted. Nothing has been appended in this test, so its page
  // is empty but still a success.
  auto largest = page("9223372036854775807");
  ASSERT_TRUE(largest.has_value()) << largest.error().message();
  EXPECT_TRUE(largest->rows.empty());
}

TEST_F(ActivityLogTest, PagesHoldTwoHundredRowsAndPointToOlderOnes) {
  // Exactly 200 events fill a page with nothing older left, so there must be no cursor; otherwise
  // the user would be led to an empty page.
  ASSERT_TRUE(append(200).has_value());
  auto full = page().value();
  EXPECT_EQ(full.rows.size(), 200U);
  EXPECT_FALSE(full.next_cursor.has_value());
  EXPECT_EQ(full.verification.to_json().dump(),
            R"({"state":"verified","checkedAtMs":1750000000000,"headSequence":"200"})");

  // With 201 events the first page runs from 201 down to 2. The cursor is the last sequence shown,
  // "2", and the next page starts below it, so event 1 is neither repeated nor lost.
  ASSERT_TRUE(append(1).has_value());
  auto newest = page().value();
  ASSERT_EQ(newest.rows.size(), 200U);
  EXPECT_EQ(newest.rows.front().sequence, 201U);
  EXPECT_EQ(newest.next_cursor, std::optional<std::string>("2"));
  auto older = page(newest.next_cursor).value();
  ASSERT_EQ(older.rows.size(), 1U);
  EXPECT_EQ(older.rows.front().sequence, 1U);
  EXPECT_FALSE(older.next_cursor.has_value());
}

TEST_F(ActivityLogTest, RowsNameTheirObjectsAsTheyAreNow) {
  add_client("Ada");
  ASSERT_TRUE(exec("INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,"
                   "duration_seconds,status,source_name,created_at,updated_at) VALUES ('" +
                   std::string(kSession) + "','" + kClient +
                   "',NULL,'notes','Follow-up','2026-01-01',0,'Ready','','t','t')")
                  .has_value());
  const auto client = domain::Uuid::parse(kClient);
  const auto session = domain::Uuid::parse(kSession);
  // Rows come back newest first, so these three events appear in reverse: index 0 is the unlock, 1
  // the note and 2 the client.
  ASSERT_TRUE(append(1, K::ClientCreated, client).has_value());
  ASSERT_TRUE(append(1, K::NoteEdited, session).has_value());
  ASSERT_TRUE(append(1, K::Unlocked).has_value());
  // The time of an event is not fixed by the test, so atMs is copied from the result into the
  // expected text while everything else is compared literally. Sequences are strings in the JSON.
  auto shown = page().value().to_json();
  EXPECT_EQ(
      shown["rows"][0].dump(),
      R"({"sequence":"3","atMs":)" + shown["rows"][0]["atMs"].dump() +
          R"(,"event":"unlocked","label":"Unlocked","objectKind":"workspace","objectId":null,"objectName":null})");
  EXPECT_EQ(shown["rows"][1]["objectName"], "Follow-up \u00B7 Ada");
  EXPECT_EQ(shown["rows"][2]["objectName"], "Ada");

  // A nullptr expectation stands for JSON null, meaning the object is shown without a name.
  struct Case {
    const char* name;
    std::string sql;
    nlohmann::json client_name;
    nlohmann::json session_name;
  };
  // The cases run in order on the same rows and build on each other: the last one expects " Ada"
  // because the archiving case set that name. A name of only spaces or over 1024 bytes counts as
  // no name, and then the session has none either. A usable name is shown untrimmed, hence the two
  // spaces before Ada.
  const Case cases[] = {
      {"only spaces", "UPDATE clients SET name='   '", nullptr, nullptr},
      {"1025 bytes", "UPDATE clients SET name='" + std::string(1025, 'a') + "'", nullptr, nullptr},
      {"1024 bytes", "UPDATE clients SET name='" + std::string(1024, 'a') + "'", std::string(1024, 'a'),
       "Follow-up \u00B7 " + std::string(1024, 'a')},
      {"archived keeps its name", "UPDATE clients SET name=' Ada', archived_at='t'", " Ada", "Follow-up \u00B7  Ada"},
      {"session deleted", "UPDATE sessions SET deleted_at='t'", " Ada", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(exec(c.sql).has_value());
    auto rows = page().value().to_json()["rows"];
    EXPECT_EQ(rows[2]["objectName"], c.client_name);
    EXPECT_EQ(rows[1]["objectName"], c.session_name);
    // The id stays on the row even when the name is gone, so the event can still be traced to its
    // object.
    EXPECT_EQ(rows[1]["objectId"], kSession);
  }
}

// The consents of one session are recorded together: each row says which one it was, so four rows
// never read the same; a row whose scope or participant no longer reads still names the client.
TEST_F(ActivityLogTest, ConsentRowsNameTheirScopeAndWhoseConsentItIs) {
  add_client("Ada");
  struct Case {
    const char* id;
    std::string participant;
    const char* scope;
    nlohmann::json shown;
  };
  // The client participant carries the client's id, so it is built from kClient, while the
  // therapist and guest forms need no id of the client.
  const std::string client_participant = std::string(R"({"kind":"client","clientId":")") + kClient + R"("})";
  // The first four cases give a scope and a participant that can be read. The next three break one
  // part each: an unknown kind, an unknown scope and text that is not JSON, and each falls back to
  // the client's name alone.
  const Case cases[] = {
      {"1b4e28ba-2fa1-41d2-883f-0016d3cca427", R"({"kind":"therapist"})", "recording",
       "Recording (therapist) \u00B7 Ada"},
      {"2c5f39cb-3ab2-42e3-994a-1127e4ddb538", client_participant, "recording", "Recording (client) \u00B7 Ada"},
      {"3d6a4adc-4bc3-43f4-a55b-2238f5eec649", client_participant, "transcription_and_analysis",
       "Transcription and analysis (client) \u00B7 Ada"},
      {"4e7b5bed-5cd4-44a5-b66c-3349a6ffd75a", R"({"kind":"guest","speakerId":"S3"})", "voice_recognition",
       "Voice recognition (guest) \u00B7 Ada"},
      {"5f8c6cfe-6de5-45b6-877d-445ab7a0e86b", R"({"kind":"stranger"})", "recording", "Ada"},
      {"6a9d7d0f-7ef6-46c7-988e-556bc8b1f97c", R"({"kind":"therapist"})", "everything", "Ada"},
      {"7bae8e1a-8fa7-47d8-a99f-667cd9c2a08d", "not json", "recording", "Ada"},
  };
  for (const Case& c : cases) {
    // session_id is NULL, so the name can only come from the consent's own columns and its client.
    ASSERT_TRUE(
        exec(std::string("INSERT INTO consent_records(id,client_id,session_id,participant,participant_key,scope,"
                         "decision,at) VALUES ('") +
             c.id + "','" + kClient + "',NULL,'" + c.participant + "','k','" + c.scope + "','granted',1)")
            .has_value());
    // One event is appended per consent, in the order of the cases.
    ASSERT_TRUE(append(1, K::ConsentRecorded, domain::Uuid::parse(c.id)).has_value());
  }
  auto rows = page().value().to_json()["rows"];
  // Equal sizes also confirm that the plain inserts added no events of their own.
  ASSERT_EQ(rows.size(), std::size(cases));
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The page is newest first and the cases were added oldest first, so the index is mirrored:
    // with seven cases, row 0 is checked against case 6.
    const Case& c = cases[std::size(cases) - 1 - i];
    SCOPED_TRACE(c.participant + " " + c.scope);
    EXPECT_EQ(rows[i]["objectName"], c.shown);
    EXPECT_EQ(rows[i]["objectKind"], "consent");
  }
  // The client deleted: the consent is unnamed, as every deleted object is.
  ASSERT_TRUE(exec("UPDATE clients SET deleted_at='t'").has_value());
  EXPECT_EQ(page().value().to_json()["rows"][0]["objectName"], nullptr);
}

TEST_F(ActivityLogTest, AnAlteredLogShowsNothingAndIsNotExported) {
  ASSERT_TRUE(append(3).has_value());
  {
    // The newest event is removed and the block then drops db before the log is read. Events 1 and
    // 2 are left without a gap between them, so the loss has to be noticed from the missing end.
    auto db = raw();
    ASSERT_EQ(db->exec("DELETE FROM audit_events WHERE seq=3"), SQLITE_OK);
  }
  // For a page or a verification, an altered log is a successful result whose state says so, with
  // no rows and no check time. The export below treats the same finding as an error.
  EXPECT_EQ(page().value().to_json().dump(), R"({"rows":[],"nextCursor":null,"verification":{"state":"altered"}})");
  EXPECT_EQ(audit::activity_log::verify_activity_log(*vault_, *anchors_, kNow).value().to_json().dump(),
            R"({"state":"altered"})");
  Status status;
  // The file stays empty: the log is refused before a header or a record is written.
  EXPECT_EQ(exported(status), "");
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().message(), "This activity log has been altered.");
}

TEST_F(ActivityLogTest, APendingAnchorThatReachedTheDatabaseIsCompleted) {
  ASSERT_TRUE(append(2).has_value());
  // The anchor is put back to a pending step from the empty log to this head, as if the events had
  // been stored but the anchor never confirmed. compare_and_store names the committed anchor it
  // expects to replace.
  const auto head = admitted_head();
  ASSERT_TRUE(
      anchors_
          ->compare_and_store(da::AuditAnchor::committed(head), da::AuditAnchor::pending(da::AuditHead::empty(), head))
          .has_value());
  auto verified = audit::activity_log::verify_activity_log(*vault_, *anchors_, kNow);
  ASSERT_TRUE(verified.has_value()) << verified.error().message();
  EXPECT_EQ(verified->to_json()["headSequence"], "2");
  // The database already holds the head the pending anchor was moving to, so verification settles
  // it as committed instead of reporting an alteration.
  EXPECT_EQ(stored_anchor(), da::AuditAnchor::committed(head));

  ASSERT_TRUE(
      anchors_
          ->compare_and_store(da::AuditAnchor::committed(head), da::AuditAnchor::pending(da::AuditHead::empty(), head))
          .has_value());
  // The same pending state is set up again to show that opening a page completes the anchor too,
  // without a separate verification.
  ASSERT_TRUE(page().has_value());
  EXPECT_EQ(stored_anchor(), da::AuditAnchor::committed(head));
}

TEST_F(ActivityLogTest, ExportWritesEveryRecordNewestFirst) {
  const auto client = domain::Uuid::parse(kClient);
  add_client("Ada");
  ASSERT_TRUE(append(1, K::ClientCreated, client).has_value());
  // Together with the client event this makes 251, more than the 200 rows of a page, so the export
  // can't stop at the first page.
  ASSERT_TRUE(append(250).has_value());
  Status status;
  const std::string csv = exported(status);
  ASSERT_TRUE(status.has_value()) << status.error().message();
  std::vector<std::string> lines;
  // Each turn takes the text up to the next CRLF and moves past it. The last record needs its own
  // CRLF as well, or find returns npos and the test fails.
  for (std::size_t at = 0; at < csv.size();) {
    const auto end = csv.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(csv.substr(at, end - at));
    at = end + 2;
  }
  ASSERT_EQ(lines.size(), 252U);
  EXPECT_EQ(lines[0], "sequence,time,event,description,object_kind,object_id");
  EXPECT_TRUE(lines[1].starts_with("251,")) << lines[1];
  // The workspace has no id, so its last field is empty and the line ends with a comma.
  EXPECT_TRUE(lines[1].ends_with(",unlocked,The workspace was unlocked.,workspace,")) << lines[1];
  // Times are the events' own, written in ISO 8601 UTC to the millisecond.
  EXPECT_TRUE(
      std::regex_match(lines[251].substr(0, 27), std::regex(R"(1,\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z,)")))
      << lines[251];
  EXPECT_TRUE(lines[251].ends_with(std::string(",client_created,A client was created.,client,") + kClient))
      << lines[251];
}

TEST_F(ActivityLogTest, AnExportThatCannotBeWrittenIsNotSaved) {
  ASSERT_TRUE(append(1).has_value());
  // On Linux /dev/full opens normally but every write to it fails for lack of space, so this
  // reaches the write error and not a failure to open.
  const int fd = ::open("/dev/full", O_WRONLY);
  ASSERT_GE(fd, 0);
  auto status = audit::activity_log::export_activity_log(*vault_, *anchors_, fd);
  ::close(fd);
  // The log here is only one event long, so the failure must be reported even when there is very
  // little to write.
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().code(), WorkspaceErrorCode::Internal);
  EXPECT_EQ(status.error().message(), "The activity log could not be saved. Choose another location.");
}

TEST_F(ActivityLogTest, ALockedWorkspaceShowsNoLog) {
  // The vault is locked after SetUp opened it. Reading a page and verifying both answer with the
  // locked sentence, which keeps a locked workspace distinct from an altered log.
  ASSERT_TRUE(vault_->lock().has_value());
  EXPECT_EQ(page().error().message(), "The workspace is locked.");
  EXPECT_EQ(audit::activity_log::verify_activity_log(*vault_, *anchors_, kNow).error().message(),
            "The workspace is locked.");
}

}  // namespace
}  // namespace talvorin::vault::testing
