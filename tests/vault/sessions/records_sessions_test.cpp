// Session reads and whole-session changes on a real vault.
#include <algorithm>
#include <string>
#include <vector>

#include "tests/vault/records_test_support.hpp"
#include "vault/clients/clients.hpp"
#include "vault/sessions/session_changes.hpp"
#include "vault/sessions/sessions.hpp"

namespace talvorin::vault::testing {
namespace {

namespace ds = domain::session;

// Checks how stored sessions are read, listed and changed as a whole, by writing rows with plain
// SQL and then calling the session functions on the same vault. SetUp stores one client, and each
// test adds the sessions it needs with add_session and bends single columns through exec. The full
// list serves as the yardstick: the single read, the recent sessions and one client's sessions
// must give records equal to those the list holds. The tests of changes depend on call order,
// since each archive, restore or delete starts from the state left by the call before it.
constexpr const char* kClient = "0f8fad5b-d9cb-469f-a165-70867728950e";
constexpr const char* kA = "aaaaaaaa-0000-4000-8000-000000000001";
constexpr const char* kB = "aaaaaaaa-0000-4000-8000-000000000002";
constexpr const char* kC = "aaaaaaaa-0000-4000-8000-000000000003";

class SessionsTest : public RecordsTest {
 protected:
  // The base SetUp comes first because the insert runs on the vault. If the insert fails, the
  // fatal assertion in SetUp makes GoogleTest skip the test body, so no test runs without its
  // client.
  void SetUp() override {
    RecordsTest::SetUp();
    ASSERT_TRUE(
        exec(std::string("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,"
                         "updated_at) VALUES ('") +
             kClient + "','Ana','CL-001','','','','','','lilac','t','t')")
            .has_value());
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // read the caller gets a default record, so its own comparisons go on and fail without
  // dereferencing an error.
  ds::SessionRecord read(const std::string& id) {
    auto session = sessions::get_session(*vault_, id);
    EXPECT_TRUE(session.has_value()) << (session ? "" : session.error().message());
    return session.value_or(ds::SessionRecord{});
  }
};

// The auto parameter accepts a result of any value type, so reads and changes share this helper. A
// failed ASSERT leaves only the helper, and the calling test carries on with its next line.
void expect_refused(const auto& result, WorkspaceErrorCode code, const std::string& message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), code);
  EXPECT_EQ(result.error().message(), message);
}

// Builds one session with speakers, lines and corrections, one bare archived session and one
// deleted session, then checks what the list derives from them.
TEST_F(SessionsTest, ListOrderSpeakersAndPreview) {
  add_session(kA, kClient, "Needs review", "", "", "2026-01-01");
  // A and B share the date 2026-01-01, so created_at has to separate them: A gets 'b' and B gets
  // 'a', and the later value is expected first. Ordering by descending id would put B first and
  // fail.
  ASSERT_TRUE(exec(std::string("UPDATE sessions SET created_at = 'b' WHERE id = '") + kA + "'").has_value());
  add_session(kB, kClient, "Completed", ",archived_at", ",'2026-05-01T00:00:00+00:00'", "2026-01-01");
  add_session(kC, kClient, "Completed", ",deleted_at", ",'t'", "2026-09-01");
  // Speaker s2 is inserted before s1 but has the higher ordinal, so the expected order cannot come
  // from insertion. The corrections cover three cases: l1 has live replacement text, l2 has a
  // deleted correction that must not count, and l0 changes the speaker only, with NULL text that
  // must leave the line's wording alone.
  ASSERT_TRUE(
      exec(
          std::string("UPDATE sessions SET created_at = 'a' WHERE id = '") + kB +
          "';"
          "INSERT INTO session_speakers(session_id,speaker_id,ordinal,name,role,color,updated_at) VALUES "
          "('" +
          kA + "','s2',2,'Ana','Client',210,'t'),('" + kA +
          "','s1',1,'Me','Therapist',NULL,'t'),"
          "('" +
          kA +
          "','s3',3,'Gone','Other',NULL,'t');"
          "UPDATE session_speakers SET deleted_at = 't' WHERE speaker_id = 's3';"
          "INSERT INTO transcript_lines(session_id,line_id,ordinal,start_sec,end_sec,speaker_id,text,vocabulary_marks) "
          "VALUES ('" +
          kA + "','l0',0,0,1,'s1','Hello','[]'),('" + kA +
          "','l1',1,1,2,'s2','there','[]'),"
          "('" +
          kA + "','l2',2,2,3,'s1','friend','[]'),('" + kA +
          "','l3',3,3,4,'s2','unseen','[]');"
          "INSERT INTO transcript_corrections(session_id,line_id,speaker_id,text,updated_at,deleted_at) VALUES "
          "('" +
          kA + "','l1',NULL,'corrected','t',NULL),('" + kA +
          "','l2',NULL,'ignored','t','t'),"
          "('" +
          kA + "','l0','s2',NULL,'t',NULL)")
          .has_value());

  auto list = sessions::list_sessions(*vault_);
  ASSERT_TRUE(list.has_value()) << list.error().message();
  // C is deleted and therefore missing, although its date is the newest. B is archived and still
  // listed, so this list leaves out deleted sessions but not archived ones.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, kA);
  EXPECT_EQ((*list)[1].id, kB);
  const auto& a = (*list)[0];
  // Traced by line: l0 keeps "Hello", l1 becomes "corrected", l2 keeps "friend" because its
  // correction is deleted, and the fourth line, "unseen", lies beyond the preview.
  EXPECT_EQ(a.transcript_preview, "Hello corrected friend");
  ASSERT_EQ(a.speakers.size(), 2u);
  EXPECT_EQ(a.speakers[0].name, "Me");
  EXPECT_EQ(a.speakers[1].color, 210);
  // This test inserts no speaker decision, so the live speaker rows are enough to count as
  // checked. B has no speakers and gives false below.
  EXPECT_TRUE(a.speaker_identity_checked);
  EXPECT_TRUE(a.is_recording);
  // Lines alone give no label, as no transcripts row was inserted. The note status test adds such
  // a row and gets one.
  EXPECT_FALSE(a.models_label);
  // Spaces around the id are trimmed before the lookup, and the single read must equal the list's
  // record in full, speakers and preview included.
  EXPECT_EQ(a, read(std::string("  ") + kA + " "));
  const auto& b = (*list)[1];
  EXPECT_TRUE(b.archived);
  EXPECT_TRUE(b.speakers.empty());
  EXPECT_EQ(b.transcript_preview, "");
  EXPECT_FALSE(b.speaker_identity_checked);
  // A deleted session is reported as not found even though its row was stored, while a malformed
  // id is refused as a validation error.
  expect_refused(sessions::get_session(*vault_, kC), WorkspaceErrorCode::NotFound, "This session could not be found.");
  expect_refused(sessions::get_session(*vault_, "abc"), WorkspaceErrorCode::Validation,
                 "Session ID is not a valid identifier.");
}

// The bootstrap's sessions are the dashboard's: every interrupted recording (the oldest too) and
// the newest others, none archived or deleted, each as the whole list has it.
TEST_F(SessionsTest, RecentSessionsAreTheInterruptedAndTheNewestOthers) {
  // Adding 10 keeps the suffix at two digits, so each id has the full 36 characters and a larger n
  // sorts later.
  const auto id = [](int n) { return "bbbbbbbb-0000-4000-8000-0000000000" + std::to_string(10 + n); };
  for (int n = 0; n < 10; ++n) add_session(id(n), kClient, "Completed", "", "", "2026-01-" + std::to_string(10 + n));
  // Older than all the others, so a plain newest-first cut would lose it. It must come back
  // because its recording was interrupted.
  add_session(id(10), kClient, "Recording interrupted", "", "", "2025-12-01");
  add_session(id(11), kClient, "Completed", ",archived_at", ",'t'", "2026-02-01");
  add_session(id(12), kClient, "Completed", ",deleted_at", ",'t'", "2026-02-02");
  add_session(id(13), kClient, "Recording interrupted", ",archived_at", ",'t'", "2026-02-03");
  // The limit of 3 applies to the other sessions only, so the interrupted one comes on top of it
  // and four records are expected.
  auto recent = vault_->with_connection([](Connection& db) { return sessions::query_recent_sessions(db, 3); });
  ASSERT_TRUE(recent.has_value()) << recent.error().message();
  std::vector<std::string> ids;
  for (const auto& session : *recent) ids.push_back(session.id);
  // The dates run from 2026-01-19 down to 2026-01-17 and then 2025-12-01, so the interrupted
  // session takes its place by date and is not moved to the front. Session 13 is interrupted too,
  // but being archived keeps it out.
  EXPECT_EQ(ids, (std::vector<std::string>{id(9), id(8), id(7), id(10)}));
  const auto all = sessions::list_sessions(*vault_).value();
  for (const auto& session : *recent) {
    // Records are matched by id because the two lists differ in length. The assertion on the
    // iterator must precede the comparison, which dereferences it.
    const auto same = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.id == session.id; });
    ASSERT_NE(same, all.end());
    EXPECT_EQ(session, *same);
  }
}

// One client's sessions are what the whole list holds of them, none archived, newest first with
// the id breaking a tie of dates; another client's, an archived and a deleted one stay out.
TEST_F(SessionsTest, ClientSessionsAreThatClientsActiveOnesNewestFirst) {
  // Differs from kClient in the first digit only, so the filter has to compare the whole id.
  constexpr const char* kOther = "1f8fad5b-d9cb-469f-a165-70867728950e";
  ASSERT_TRUE(exec(std::string("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,"
                               "created_at,updated_at) VALUES ('") +
                   kOther + "','Ben','CL-002','','','','','','lilac','t','t')")
                  .has_value());
  const auto id = [](int n) { return "bbbbbbbb-0000-4000-8000-0000000000" + std::to_string(10 + n); };
  add_session(id(0), kClient, "Completed", "", "", "2026-01-10");
  add_session(id(1), kClient, "Completed", "", "", "2026-01-12");
  add_session(id(2), kClient, "Completed", "", "", "2026-01-12", false);
  add_session(id(3), kOther, "Completed", "", "", "2026-01-20");
  add_session(id(4), kClient, "Completed", ",archived_at", ",'t'", "2026-02-01");
  add_session(id(5), kClient, "Completed", ",deleted_at", ",'t'", "2026-02-02");
  auto listed = sessions::list_client_sessions(*vault_, kClient);
  ASSERT_TRUE(listed.has_value()) << listed.error().message();
  std::vector<std::string> ids;
  for (const auto& session : *listed) ids.push_back(session.id);
  // Sessions 1 and 2 share 2026-01-12, and the higher id comes first. Session 3 is newer but
  // belongs to the other client.
  EXPECT_EQ(ids, (std::vector<std::string>{id(2), id(1), id(0)}));
  const auto all = sessions::list_sessions(*vault_).value();
  for (const auto& session : *listed) {
    const auto same = std::find_if(all.begin(), all.end(), [&](const auto& s) { return s.id == session.id; });
    ASSERT_NE(same, all.end());
    EXPECT_EQ(session, *same);
  }
  // A well-formed id that matches no client gives an empty list and no error, whereas text that is
  // not an identifier is refused.
  EXPECT_TRUE(sessions::list_client_sessions(*vault_, "2f8fad5b-d9cb-469f-a165-70867728950e")->empty());
  expect_refused(sessions::list_client_sessions(*vault_, "' OR 1=1 --"), WorkspaceErrorCode::Validation,
                 "Client ID is not a valid identifier.");
}

// One unreadable row makes the whole list an error, so a damaged session cannot silently vanish
// from it. Only B is changed while A stays valid, which shows that the good row is not returned
// alone.
TEST_F(SessionsTest, StoredValuesThatDoNotParseFailTheWholeList) {
  struct Case {
    std::string change, message;
  };
  // Status text must match exactly: the first case differs from 'Completed' in letter case only,
  // the second by one trailing space.
  const Case cases[] = {
      {"status = 'completed'", "Stored session status is invalid."},
      {"status = 'Completed '", "Stored session status is invalid."},
  };
  add_session(kA, kClient, "Completed");
  add_session(kB, kClient, "Completed");
  for (const auto& c : cases) {
    ASSERT_TRUE(exec("UPDATE sessions SET " + c.change + " WHERE id = '" + kB + "'").has_value());
    expect_refused(sessions::list_sessions(*vault_), WorkspaceErrorCode::VaultError, c.message);
    // Puts B back to a valid status so that the next case fails because of its own change.
    ASSERT_TRUE(exec(std::string("UPDATE sessions SET status = 'Completed' WHERE id = '") + kB + "'").has_value());
  }
}

TEST_F(SessionsTest, NoteStatusTranscriptAndSummaryFlags) {
  // Version 3 and a finalised date together must read back as NoteFinalised{3, "2026-02-02"}.
  add_session(kA, kClient, "Completed", ",note_version,note_finalised_at", ",3,'2026-02-02'");
  ASSERT_TRUE(
      exec(std::string("INSERT INTO transcripts(id,session_id,origin,speech_engine_version,asr_model_id,asr_revision,"
                       "diarizer_model_id,diarizer_revision,compute_units,attribution_policy_version,created_at,"
                       "updated_at) VALUES ('t1','") +
           kA + "','full','1','a','1','d','1','cpu',1,'t','t')")
          .has_value())
      << "transcript row";
  const auto a = read(kA);
  EXPECT_EQ(a.note_status, domain::session::NoteStatus(domain::session::NoteFinalised{3, "2026-02-02"}));
  // A transcripts row is enough for the transcript to count as ready here, though this test
  // inserts no lines. The summary flag does not follow from it and stays false.
  EXPECT_TRUE(a.transcript_ready);
  EXPECT_EQ(a.models_label, "On-device transcription and speaker diarization");
  EXPECT_FALSE(a.summary_ready);
}

// Walks one session through its whole life, with the client archived twice on the way to show how
// the two records affect each other.
TEST_F(SessionsTest, NotesSessionCreateArchiveRestoreDelete) {
  ds::CreateNotesSessionInput input;
  // The leading space checks that the client id is trimmed before use.
  input.client_id = std::string(" ") + kClient;
  input.type = ds::SessionType::CheckIn;
  input.date = "2026-03-04";
  auto created = sessions::create_notes_session(*vault_, input);
  ASSERT_TRUE(created.has_value()) << created.error().message();
  // A session made for notes alone starts as a draft without media, at revision 1, which the
  // archive below raises to 2.
  EXPECT_EQ(created->status, ds::SessionStatusLabel::NotesDraft);
  EXPECT_EQ(created->capture_mode, ds::CaptureMode::NotesOnly);
  EXPECT_FALSE(created->media_id);
  EXPECT_EQ(created->revision, 1);

  auto archived = sessions::archive_session(*vault_, created->id);
  ASSERT_TRUE(archived.has_value());
  EXPECT_TRUE(archived->archived);
  EXPECT_EQ(archived->revision, 2);
  // Archiving an archived session succeeds and keeps the first archived_at, so a repeated call
  // does not move the date.
  auto again = sessions::archive_session(*vault_, created->id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->archived_at, archived->archived_at);

  ASSERT_TRUE(clients::archive_client(*vault_, kClient).has_value());
  // Restoring a session whose client is archived restores the client as well, so an active session
  // is not left under an archived client.
  auto restored = sessions::restore_session(*vault_, created->id);
  ASSERT_TRUE(restored.has_value());
  EXPECT_FALSE(restored->archived);
  EXPECT_FALSE(clients::get_client(*vault_, kClient)->archived_at);

  // Archives the client again, because the restore above made it active and the refusal below
  // needs it archived.
  ASSERT_TRUE(clients::archive_client(*vault_, kClient).has_value());
  expect_refused(sessions::create_notes_session(*vault_, input), WorkspaceErrorCode::Conflict,
                 "Restore this client before starting a new session.");

  // Deletion works while the client is archived. After it, a second delete, an archive and a
  // restore each report the session as gone.
  ASSERT_TRUE(sessions::delete_session(*vault_, created->id).has_value());
  expect_refused(sessions::delete_session(*vault_, created->id), WorkspaceErrorCode::NotFound,
                 "Session no longer exists.");
  expect_refused(sessions::archive_session(*vault_, created->id), WorkspaceErrorCode::NotFound,
                 "Session no longer exists.");
  expect_refused(sessions::restore_session(*vault_, created->id), WorkspaceErrorCode::NotFound,
                 "Session no longer exists.");
  // Archive and restore of a session record nothing; creation and deletion one event each.
  EXPECT_EQ(events("session_created", created->id), 1);
  EXPECT_EQ(events("session_deleted", created->id), 1);
  // Counts events of every kind for this id, so an event written by archive or restore would push
  // the total above 2.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE object_id = '" + created->id + "'").value(), 2);
}

// Tries to archive and then delete a session in each state, checking both the wording of a refusal
// and that the refusal changed nothing.
TEST_F(SessionsTest, ArchiveAndDeleteRefusals) {
  struct Case {
    std::string status, columns, values, archive_refusal, delete_refusal;  // empty: allowed
  };
  // Importing blocks archiving but not deletion. The Transcribing row with summary_active set
  // shows which reason wins: the summary message is given, not the one about transcription.
  const Case cases[] = {
      {"Importing", "", "", "Cancel audio preparation before archiving this session.", ""},
      {"Recording", "", "", "Finish recording or stop transcription before archiving this session.",
       "Finish recording or stop transcription before deleting this session."},
      {"Transcribing", "", "", "Finish recording or stop transcription before archiving this session.",
       "Finish recording or stop transcription before deleting this session."},
      {"Completed", ",mood_active", ",1",
       "Wait for mood analysis to finish, or cancel it, before archiving this session.",
       "Wait for mood analysis to finish, or cancel it, before deleting this session."},
      {"Transcribing", ",summary_active", ",1", "Wait for summary creation to finish before archiving this session.",
       "Wait for summary creation to finish before deleting this session."},
      {"Recording interrupted", "", "", "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    char id[40];
    // The number is padded to 12 digits, giving a 36-character id that fits the 40-byte buffer
    // with its terminator.
    std::snprintf(id, sizeof id, "bbbbbbbb-0000-4000-8000-%012d", ++n);
    add_session(id, kClient, c.status, c.columns, c.values);
    auto archived = sessions::archive_session(*vault_, id);
    if (c.archive_refusal.empty()) {
      EXPECT_TRUE(archived.has_value()) << c.status;
    } else {
      expect_refused(archived, WorkspaceErrorCode::Conflict, c.archive_refusal);
      // A refused archive must leave the revision where it began.
      EXPECT_EQ(read(id).revision, 1);
    }
    // Runs on the same session after the archive attempt, so in the "Recording interrupted" case
    // it deletes an archived session.
    auto deleted = sessions::delete_session(*vault_, id);
    if (c.delete_refusal.empty()) {
      EXPECT_TRUE(deleted.has_value()) << c.status;
      // The media id is 'm-' followed by the session id. Deleting the session must take the media
      // object and its chunks with it, while a refused deletion leaves the one chunk in place.
      EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM media_objects WHERE id = 'm-") + id + "'").value(), 0);
      EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM media_chunks WHERE media_id = 'm-") + id + "'").value(), 0);
    } else {
      expect_refused(deleted, WorkspaceErrorCode::Conflict, c.delete_refusal);
      EXPECT_EQ(count(std::string("SELECT COUNT(*) FROM media_chunks WHERE media_id = 'm-") + id + "'").value(), 1);
    }
  }
}

TEST_F(SessionsTest, TranscriptionStateRowAndLifecycle) {
  add_session(kA, kClient, "Transcription failed", ",failure_reason,interrupted,transcription_generation", ",NULL,1,4");
  // The result has two layers: the outer one tells whether the query worked, the inner one whether
  // the session has a row.
  auto state = vault_->with_connection([&](Connection& db) { return sessions::TranscriptionStateRow::load(db, kA); });
  ASSERT_TRUE(state.has_value());
  ASSERT_TRUE(state->has_value());
  EXPECT_EQ((*state)->transcription_generation, 4);
  auto lifecycle = (*state)->lifecycle();
  ASSERT_TRUE(lifecycle.has_value());
  // The NULL failure reason becomes an empty string, and the stored interrupted value of 1 becomes
  // true.
  EXPECT_EQ(*lifecycle, ds::SessionLifecycleState::failed(ds::SessionStatusLabel::TranscriptionFailed, "", true));
  // B was not added in this test, so the load succeeds with an empty optional and does not report
  // an error.
  auto missing = vault_->with_connection([&](Connection& db) { return sessions::TranscriptionStateRow::load(db, kB); });
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // A reason and an interrupted flag mean nothing for a completed session: both are dropped, and
  // the state equals a plain Completed one.
  EXPECT_EQ(sessions::lifecycle_state("Completed", std::string("x"), true).value(),
            ds::SessionLifecycleState::of(ds::SessionStatusLabel::Completed));
}

}  // namespace
}  // namespace talvorin::vault::testing
