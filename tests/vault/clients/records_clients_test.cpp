// Client records and changes on a real vault.
#include <algorithm>
#include <barrier>
#include <optional>
#include <thread>
#include <vector>

#include "domain/client/client_inputs.hpp"
#include "tests/vault/records_test_support.hpp"
#include "vault/clients/clients.hpp"

namespace talvorin::vault::testing {
namespace {

namespace dc = domain::client;
using domain::session::CaptureMode;

// Runs the client functions against a vault opened by the fixture and checks the returned records,
// the stored rows and the exact refusals. Inputs come from two builders: one fills a create
// request, the other turns a record that was read back into an edit carrying that record's
// revision, so each update is tied to the read behind it. Refusals pass through one helper that
// pins both the error code and the message. Where a test needs a state the client functions would
// not produce, such as a damaged colour or a busy session, it writes the rows with SQL first.
dc::CreateClientInput new_client(std::string name, std::string reference = "",
                                 dc::RecordingPreference preference = dc::RecordingPreference::Allowed) {
  dc::CreateClientInput input;
  input.fields.name = std::move(name);
  input.fields.reference = std::move(reference);
  input.recording_preference = preference;
  return input;
}

// Copies the revision along with the fields, so an edit built from an older record is a stale
// write, which several tests rely on. Only name, reference and recording preference are carried
// over; the other fields keep their defaults unless the test sets them.
dc::UpdateClientInput edit_of(const dc::ClientRecord& client) {
  dc::UpdateClientInput input;
  input.id = client.id;
  input.fields.name = client.name;
  input.fields.reference = client.reference;
  input.recording_preference = client.recording_preference;
  input.expected_revision = client.revision;
  return input;
}

class ClientsTest : public RecordsTest {
 protected:
  // A failed create is reported with EXPECT because ASSERT cannot be used in a function that
  // returns a value. The test then goes on with an empty record, so later failures about a blank
  // id usually trace back to the message printed here.
  dc::ClientRecord create(std::string name, std::string reference = "",
                          dc::RecordingPreference preference = dc::RecordingPreference::Allowed) {
    auto created = clients::create_client(*vault_, new_client(std::move(name), std::move(reference), preference));
    EXPECT_TRUE(created.has_value()) << (created ? "" : created.error().message());
    return created.value_or(dc::ClientRecord{});
  }
};

// Takes any result type, so refused lists, reads and changes share the same checks. The ASSERT
// keeps error() from being read on a success, but it leaves only this helper: the calling test
// carries on.
void expect_refused(const auto& result, WorkspaceErrorCode code, const std::string& message) {
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().code(), code);
  EXPECT_EQ(result.error().message(), message);
}

TEST_F(ClientsTest, EmptyVaultProposesTheFirstReference) {
  auto list = clients::list_clients(*vault_);
  ASSERT_TRUE(list.has_value());
  EXPECT_TRUE(list->clients.empty());
  EXPECT_EQ(list->next_reference, "CL-001");
}

TEST_F(ClientsTest, CreateProposesReferencesAndCyclesColours) {
  EXPECT_EQ(create("First").reference, "CL-001");
  // Sets up the highest number in use. After CL-001, CL-007 and the lower-case cl-012 the next
  // proposal is CL-013, so the prefix is matched without regard to case and gaps are not filled.
  create("Second", "CL-007");
  create("Third", "cl-012");
  const auto fourth = create("Fourth");
  EXPECT_EQ(fourth.reference, "CL-013");
  // The colour moves on with each new client, whether its reference was proposed or typed in: the
  // fourth gets Blue and the fifth Lilac.
  EXPECT_EQ(fourth.color, dc::ClientColor::Blue);
  // A reference without a number is accepted but plays no part in the numbering, so the sixth
  // client follows CL-013 with CL-014.
  const auto fifth = create("Fifth", "CL-abc");
  EXPECT_EQ(fifth.color, dc::ClientColor::Lilac);
  EXPECT_EQ(fifth.revision, 1);
  // The preference has its own timestamp, which starts out equal to the creation time.
  EXPECT_EQ(fifth.recording_preference_updated_at, fifth.created_at);
  EXPECT_EQ(create("Sixth").reference, "CL-014");

  auto stored = clients::get_client(*vault_, fifth.id);
  ASSERT_TRUE(stored.has_value());
  // Comparing the JSON covers every serialised field at once, so the record returned by create
  // must equal what a later read builds from the database.
  EXPECT_EQ(stored->to_json(), fifth.to_json());
}

TEST_F(ClientsTest, ReferencesAreUniqueWithoutRegardToCase) {
  create("Ana", "ABC-1");
  expect_refused(clients::create_client(*vault_, new_client("Bo", "abc-1")), WorkspaceErrorCode::Conflict,
                 "Another client already uses this reference.");
  auto bo = create("Bo", "B-2");
  // The edit carries the current revision, so the clash between Abc-1 and ABC-1 is the only reason
  // left to refuse it. Uniqueness must hold on update as well as on create.
  auto edit = edit_of(bo);
  edit.fields.reference = "Abc-1";
  expect_refused(clients::update_client(*vault_, edit), WorkspaceErrorCode::Conflict,
                 "Another client already uses this reference.");
  auto stored = clients::get_client(*vault_, bo.id);
  ASSERT_TRUE(stored.has_value());
  // A refused update leaves the row as it was: neither the reference nor the revision may move.
  EXPECT_EQ(stored->reference, "B-2");
  EXPECT_EQ(stored->revision, 1);
}

TEST_F(ClientsTest, UpdateChecksRevisionArchiveAndRecordingConfirmation) {
  auto client = create("Ana Maria Silva", "", dc::RecordingPreference::NotesOnly);

  auto edit = edit_of(client);
  // A blank reference in an edit means keep the stored one. It neither clears the reference nor
  // proposes a new number.
  edit.fields.reference = "";
  edit.fields.name = "Ana Maria";
  auto saved = clients::update_client(*vault_, edit);
  ASSERT_TRUE(saved.has_value());
  EXPECT_EQ(saved->reference, client.reference);
  EXPECT_EQ(saved->revision, 2);
  // Renaming must not touch the preference timestamp, which moves only when the preference itself
  // changes.
  EXPECT_EQ(saved->recording_preference_updated_at, client.recording_preference_updated_at);

  // The same edit is sent again. It still expects revision 1 while the row is now at 2, so it is
  // refused even though its contents match what was saved.
  expect_refused(clients::update_client(*vault_, edit), WorkspaceErrorCode::Conflict,
                 "This client changed in another window. Reopen it to see the latest.");

  // Built from the saved record, so the revision is current and the missing confirmation is what
  // causes the refusal. Going from NotesOnly to Allowed needs that explicit flag.
  auto allow = edit_of(*saved);
  allow.recording_preference = dc::RecordingPreference::Allowed;
  expect_refused(clients::update_client(*vault_, allow), WorkspaceErrorCode::Conflict,
                 "Confirm allowing recording first.");
  // The refused attempt did not use up the revision, so the same input passes once the flag is
  // set.
  allow.confirm_recording_allowed = true;
  auto allowed = clients::update_client(*vault_, allow);
  ASSERT_TRUE(allowed.has_value());
  EXPECT_EQ(allowed->recording_preference, dc::RecordingPreference::Allowed);
  EXPECT_EQ(allowed->recording_preference_updated_at, allowed->updated_at);

  auto archived = clients::archive_client(*vault_, client.id);
  ASSERT_TRUE(archived.has_value());
  // Archiving returns the record with its new revision. Using it here rules out a stale-revision
  // conflict, which has the same error code and differs only in its message.
  expect_refused(clients::update_client(*vault_, edit_of(*archived)), WorkspaceErrorCode::Conflict,
                 "Restore this client before editing their details.");

  auto gone = edit_of(*archived);
  // A well-formed id that belongs to no client, so the refusal is NotFound and not Validation.
  gone.id = "6f1c8f7e-1f7a-4a62-9a57-2f9a1f0c0d11";
  expect_refused(clients::update_client(*vault_, gone), WorkspaceErrorCode::NotFound,
                 "This client may have been deleted.");
}

TEST_F(ClientsTest, TwoWritersAtOneRevisionExactlyOneWins) {
  const auto client = create("Ana");
  // One round could pass by lucky timing, so the race is repeated. The record is read again each
  // round because the previous winner raised the revision; with an old one both writers would
  // lose.
  for (int round = 0; round < 20; ++round) {
    auto current = clients::get_client(*vault_, client.id).value();
    // Holds both threads until each has built its edit, so the two updates start as close together
    // as possible with the same expected revision.
    std::barrier start(2);
    std::array<Result<dc::ClientRecord>, 2> outcomes;
    std::array<std::thread, 2> writers;
    for (int w = 0; w < 2; ++w) {
      // The index is captured by value because the loop changes it while the thread runs. The rest
      // is shared by reference: the record is only read, and each thread writes its own slot of
      // the outcomes, so no lock is needed.
      writers[w] = std::thread([&, w] {
        auto edit = edit_of(current);
        edit.fields.notes = "writer " + std::to_string(w);
        start.arrive_and_wait();
        outcomes[w] = clients::update_client(*vault_, edit);
      });
    }
    // The outcomes may be read only after both joins, which also make the threads' writes visible
    // here.
    for (auto& writer : writers) writer.join();
    const int wins = (outcomes[0] ? 1 : 0) + (outcomes[1] ? 1 : 0);
    ASSERT_EQ(wins, 1);
    const auto& loser = outcomes[0] ? outcomes[1] : outcomes[0];
    const auto& winner = outcomes[0] ? outcomes[0] : outcomes[1];
    expect_refused(loser, WorkspaceErrorCode::Conflict,
                   "This client changed in another window. Reopen it to see the latest.");
    auto stored = clients::get_client(*vault_, client.id).value();
    // One step up, not two, shows that the losing update changed nothing, and the notes show whose
    // text was kept.
    EXPECT_EQ(stored.revision, current.revision + 1);
    EXPECT_EQ(stored.notes, winner->notes);
  }
}

TEST_F(ClientsTest, SessionCountsFollowArchiveAndRestore) {
  const auto client = create("Ana");
  // Three sessions of one client: one live, one archived by itself and one deleted. Their dates
  // rise in that order, so the last session date reveals which of them were counted.
  add_session("s-live", client.id, "Completed", "", "", "2026-02-01");
  add_session("s-own-archive", client.id, "Completed", ",archived_at", ",'t'", "2026-03-01");
  add_session("s-deleted", client.id, "Completed", ",deleted_at", ",'t'", "2026-04-01");

  auto active = clients::get_client(*vault_, client.id).value();
  // While the client is active only the live session counts, giving 1 and the February date.
  EXPECT_EQ(active.session_count, 1u);
  EXPECT_EQ(active.last_session_date, "2026-02-01");

  auto archived = clients::archive_client(*vault_, client.id).value();
  // For an archived client every session that is not deleted counts, so the one archived earlier
  // joins in: 2 sessions, the last in March. The April one stays out because it is deleted.
  EXPECT_EQ(archived.session_count, 2u);
  EXPECT_EQ(archived.last_session_date, "2026-03-01");
  // Only the session that was live when the client was archived gets this flag. It tells restore
  // which sessions to bring back.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE archived_with_client = 1").value(), 1);

  auto restored = clients::restore_client(*vault_, client.id).value();
  EXPECT_FALSE(restored.archived_at);
  EXPECT_EQ(restored.session_count, 1u);
  // The session archived by itself must stay archived after the restore. Clearing archived_at on
  // all of the client's sessions would lose that earlier choice.
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE id = 's-own-archive' AND archived_at IS NOT NULL").value(), 1);
  // Create gives revision 1, archive 2 and restore 3, so an edit opened before the archive is
  // stale afterwards.
  EXPECT_EQ(restored.revision, 3);
}

// The list and one client's read count the same sessions: for an active client the ones neither
// deleted nor archived, for an archived one every one not deleted; a client without sessions has 0.
TEST_F(ClientsTest, ListAndOneClientCountTheSameSessions) {
  const auto none = create("None");
  const auto ana = create("Ana");
  const auto ben = create("Ben");
  add_session("a-1", ana.id, "Completed", "", "", "2026-02-01");
  add_session("a-2", ana.id, "Notes draft", "", "", "2026-02-03", false);
  add_session("a-archived", ana.id, "Completed", ",archived_at", ",'t'", "2026-03-01");
  add_session("a-deleted", ana.id, "Completed", ",deleted_at", ",'t'", "2026-04-01");
  add_session("b-1", ben.id, "Completed", "", "", "2026-01-05");
  add_session("b-archived", ben.id, "Completed", ",archived_at", ",'t'", "2026-01-09");
  // Ben is archived after his sessions are added, so b-1 is archived along with him while
  // b-archived already was. Both count for him.
  ASSERT_TRUE(clients::archive_client(*vault_, ben.id).has_value());

  struct Expected {
    std::string id;
    std::uint32_t count;
    std::optional<std::string> last;
  };
  // Ana is active, so a-1 and the draft a-2 count: 2, last on 2026-02-03. Ben is archived, so b-1
  // and b-archived count: 2, last on 2026-01-09. A client without sessions has no last date at
  // all, not an empty string.
  const Expected cases[] = {{none.id, 0, std::nullopt}, {ana.id, 2, "2026-02-03"}, {ben.id, 2, "2026-01-09"}};
  const auto list = clients::list_clients(*vault_).value();
  ASSERT_EQ(list.clients.size(), 3u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.count);
    const auto one = clients::get_client(*vault_, c.id).value();
    EXPECT_EQ(one.session_count, c.count);
    EXPECT_EQ(one.last_session_date, c.last);
    // Looked up by id because the order of the list is not what this test checks. The ASSERT below
    // must come before the iterator is dereferenced.
    const auto listed = std::find_if(list.clients.begin(), list.clients.end(), [&](auto& r) { return r.id == c.id; });
    ASSERT_NE(listed, list.clients.end());
    EXPECT_EQ(listed->session_count, c.count);
    EXPECT_EQ(listed->last_session_date, c.last);
  }
}

// The list's counts are one grouped read of the client state index: no step of its plan reads the session
// rows (which carry the notes) or counts per client.
TEST_F(ClientsTest, ListCountsReadTheIndexAlone) {
  const auto ana = create("Ana");
  add_session("a-1", ana.id, "Completed");
  std::vector<std::string> statements;
  // SQLite takes a plain function pointer, so the lambda may not capture anything and the vector
  // travels through the context argument. The SQL text belongs to the statement, which is why it
  // is copied into a string.
  const auto trace = [](unsigned, void* context, void* stmt, void*) -> int {
    static_cast<std::vector<std::string>*>(context)->push_back(sqlite3_sql(static_cast<sqlite3_stmt*>(stmt)));
    return 0;
  };
  ASSERT_TRUE(vault_->with_connection([&](Connection& db) -> Status {
    // The trace is tied to this one connection, so it sees the list's statements only as long as
    // the list runs on the same connection.
    sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, trace, &statements);
    return {};
  }));
  ASSERT_TRUE(clients::list_clients(*vault_).has_value());
  std::string plan;
  ASSERT_TRUE(vault_->with_connection([&](Connection& db) -> Status {
    // Tracing must stop before the plans are read. Otherwise each EXPLAIN would itself be traced
    // and appended to the vector this loop is walking, which can invalidate its iterators.
    sqlite3_trace_v2(db.handle(), 0, nullptr, nullptr);
    for (const auto& sql : statements) {
      if (sql.find("FROM sessions") == std::string::npos) continue;
      // Column 3 of EXPLAIN QUERY PLAN holds the readable step, the text searched below.
      auto stmt = TRY(db.prepare_or_error("EXPLAIN QUERY PLAN " + sql));
      while (TRY(stmt.next_row())) plan += stmt.text(3) + "\n";
    }
    return {};
  }));
  // A covering index holds every column the query needs, so the session rows are not opened.
  // CORRELATED would mean a subquery run once per client, and SEARCH with a plain INDEX would mean
  // fetching the rows themselves. Renaming the index or changing its columns breaks these checks.
  EXPECT_NE(plan.find("SCAN sessions USING COVERING INDEX idx_sessions_client_state"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("CORRELATED"), std::string::npos) << plan;
  EXPECT_EQ(plan.find("SEARCH sessions USING INDEX"), std::string::npos) << plan;
}

TEST_F(ClientsTest, ListOrderHidesDeletedClients) {
  // Inserted by SQL so that all three share one creation time, which clients made one after
  // another might not.
  ASSERT_TRUE(
      exec("INSERT INTO "
           "clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at,deleted_at) "
           "VALUES ('00000000-0000-4000-8000-000000000001','A','R1','','','','','','mint','2026-01-01','t',NULL),"
           "('00000000-0000-4000-8000-000000000002','B','R2','','','','','','peach','2026-01-01','t',NULL),"
           "('00000000-0000-4000-8000-000000000003','C','R3','','','','','','blue','2026-01-01','t','t')")
          .has_value());
  auto list = clients::list_clients(*vault_).value();
  ASSERT_EQ(list.clients.size(), 2u);
  // With equal creation times the date cannot decide, and B, which has the higher id and was
  // inserted later, comes before A. C is deleted and is missing from the list.
  EXPECT_EQ(list.clients[0].name, "B");
  EXPECT_EQ(list.clients[1].name, "A");
  expect_refused(clients::get_client(*vault_, "00000000-0000-4000-8000-000000000003"), WorkspaceErrorCode::NotFound,
                 "This client may have been deleted.");

  // Spaces around an id are ignored, while a malformed id is refused as Validation instead of
  // being reported as a missing client.
  auto found = clients::get_client(*vault_, "  00000000-0000-4000-8000-000000000001 ");
  ASSERT_TRUE(found.has_value());
  expect_refused(clients::get_client(*vault_, "abc"), WorkspaceErrorCode::Validation,
                 "Client ID is not a valid identifier.");

  // One row with an unknown colour fails the whole list. The row is neither skipped nor given a
  // default colour.
  ASSERT_TRUE(exec("UPDATE clients SET color = 'teal' WHERE name = 'A'").has_value());
  expect_refused(clients::list_clients(*vault_), WorkspaceErrorCode::VaultError, "Stored client color is invalid.");
}

TEST_F(ClientsTest, SessionClientRules) {
  const auto ana = create("Ana Maria Silva", "", dc::RecordingPreference::NotesOnly);
  const auto blank = create("Blank", "", dc::RecordingPreference::NotesOnly);
  // The blank name is written by SQL to reach the fallback wording: the refusal then says "This
  // client" where it would otherwise use the first word of the name, as "Ana" for Ana Maria Silva.
  ASSERT_TRUE(exec("UPDATE clients SET name = ' ' WHERE id = '" + blank.id + "'").has_value());
  // This client allows recording and its case asks for notes only, so being archived is the only
  // ground for refusal.
  const auto archived = create("Archived");
  ASSERT_TRUE(clients::archive_client(*vault_, archived.id).has_value());
  struct Case {
    std::string id;
    CaptureMode mode;
    std::string refusal;  // empty: allowed
  };
  const Case cases[] = {
      {ana.id, CaptureMode::Recorded, "Ana prefers no recording. Change this in their profile first."},
      {ana.id, CaptureMode::Uploaded, "Ana prefers no recording. Change this in their profile first."},
      {ana.id, CaptureMode::NotesOnly, ""},
      {blank.id, CaptureMode::Recorded, "This client prefers no recording. Change this in their profile first."},
      {archived.id, CaptureMode::NotesOnly, "Restore this client before starting a new session."},
      {"00000000-0000-4000-8000-0000000000ff", CaptureMode::NotesOnly, "This client may have been deleted."},
  };
  for (const auto& c : cases) {
    auto result =
        vault_->with_connection([&](Connection& db) { return clients::require_session_client(db, c.id, c.mode); });
    if (c.refusal.empty()) {
      EXPECT_TRUE(result.has_value()) << c.id;
    } else {
      ASSERT_FALSE(result.has_value()) << c.id;
      EXPECT_EQ(result.error().message(), c.refusal);
    }
  }
}

TEST_F(ClientsTest, ArchiveAndDeleteWaitForRunningWork) {
  struct Case {
    std::string status, columns, values, archive_refusal, delete_refusal;
  };
  // Work blocks the client even where the session is out of sight: the Transcribing one is deleted
  // and the one under mood analysis is archived. Status decides the first two cases and the active
  // flags the last two, whose status is already Completed.
  const Case cases[] = {
      {"Recording", "", "", "Wait for transcription to finish, or cancel it, before archiving this client.",
       "Wait for transcription to finish, or cancel it, before deleting this client."},
      {"Transcribing", ",deleted_at", ",'t'",
       "Wait for transcription to finish, or cancel it, before archiving this client.",
       "Wait for transcription to finish, or cancel it, before deleting this client."},
      {"Completed", ",mood_active,archived_at", ",1,'t'",
       "Wait for mood analysis to finish, or cancel it, before archiving this client.",
       "Wait for mood analysis to finish, or cancel it, before deleting this client."},
      {"Completed", ",summary_active", ",1", "Wait for summary creation to finish before archiving this client.",
       "Wait for summary creation to finish before deleting this client."},
  };
  int n = 0;
  for (const auto& c : cases) {
    const auto client = create("Busy " + std::to_string(n));
    // The extra columns and values start with a comma, so empty strings add nothing. The counter
    // is raised here, after the client's name has used it, and keeps the session ids distinct.
    add_session("busy-" + std::to_string(n++), client.id, c.status, c.columns, c.values);
    expect_refused(clients::archive_client(*vault_, client.id), WorkspaceErrorCode::Conflict, c.archive_refusal);
    expect_refused(clients::delete_client(*vault_, client.id), WorkspaceErrorCode::Conflict, c.delete_refusal);
    auto stored = clients::get_client(*vault_, client.id);
    ASSERT_TRUE(stored.has_value());
    // Neither refusal may leave a partial change, so the client is still at revision 1 and active.
    EXPECT_EQ(stored->revision, 1);
    EXPECT_FALSE(stored->archived_at);
  }
}

TEST_F(ClientsTest, DeleteRemovesSessionsAndUnusedAudioOnly) {
  const auto ana = create("Ana");
  const auto bo = create("Bo");
  add_session("ana-1", ana.id, "Completed");
  add_session("bo-1", bo.id, "Completed");
  // Bo's second session points at the audio of Ana's first one. This shared reference is what must
  // keep m-ana-1 alive when Ana is deleted.
  ASSERT_TRUE(exec("INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,"
                   "status,source_name,created_at,updated_at) VALUES ('bo-2','" +
                   bo.id + "','m-ana-1','recorded','Follow-up','d',0,'Completed','','t','t')")
                  .has_value());
  add_session("ana-2", ana.id, "Completed");
  ASSERT_TRUE(clients::delete_client(*vault_, ana.id).has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM sessions WHERE client_id = '" + ana.id + "'").value(), 0);
  // Three audio objects existed. Only m-ana-2 loses its last session, so it goes together with its
  // chunks and two remain.
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_objects").value(), 2);  // m-bo-1 and the shared m-ana-1
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_chunks WHERE media_id = 'm-ana-2'").value(), 0);
  // Deleting again is refused as NotFound, not treated as a quiet success, and the same goes for
  // archive and restore.
  expect_refused(clients::delete_client(*vault_, ana.id), WorkspaceErrorCode::NotFound,
                 "This client may have been deleted.");
  expect_refused(clients::archive_client(*vault_, ana.id), WorkspaceErrorCode::NotFound,
                 "This client may have been deleted.");
  expect_refused(clients::restore_client(*vault_, ana.id), WorkspaceErrorCode::NotFound,
                 "This client may have been deleted.");
}

TEST_F(ClientsTest, EveryChangeRecordsItsActivityEvent) {
  auto client = create("Ana");
  auto edit = edit_of(client);
  edit.fields.name = "Ana B";
  ASSERT_TRUE(clients::update_client(*vault_, edit).has_value());
  ASSERT_TRUE(clients::archive_client(*vault_, client.id).has_value());
  ASSERT_TRUE(clients::restore_client(*vault_, client.id).has_value());
  ASSERT_TRUE(clients::delete_client(*vault_, client.id).has_value());
  EXPECT_EQ(events("client_created", client.id), 1);
  // One comes from the edit and one from the restore, which is logged as an update and has no
  // event name of its own here.
  EXPECT_EQ(events("client_updated", client.id), 2);
  EXPECT_EQ(events("client_archived", client.id), 1);
  EXPECT_EQ(events("client_deleted", client.id), 1);
  // A refused change records nothing.
  expect_refused(clients::archive_client(*vault_, client.id), WorkspaceErrorCode::NotFound,
                 "This client may have been deleted.");
  // Create, update, archive, restore and delete make 5. A sixth would mean the refused archive had
  // been logged.
  EXPECT_EQ(count("SELECT COUNT(*) FROM audit_events WHERE object_id IS NOT NULL").value(), 5);
}

TEST_F(ClientsTest, ChangeFailsClosedWhenTheActivityLogCannotBeAnchored) {
  auto client = create("Ana");
  // The anchor moves on behind the vault's back, as another process writing the log would.
  domain::audit::AuditHead head;
  {
    auto locked = VaultLocks::state(*vault_).lock();
    head = std::get<VaultOpen>(*locked.guard).audit.head;
  }
  namespace da = domain::audit;
  // The swap succeeds only if the stored anchor equals the current head. It then puts the anchor 7
  // events ahead, so the vault's own head no longer matches it at the next change.
  ASSERT_TRUE(anchors_
                  ->compare_and_store(da::AuditAnchor::committed(head),
                                      da::AuditAnchor::committed({head.sequence + 7, head.hash}))
                  .has_value());
  auto refused = clients::create_client(*vault_, new_client("Bo"));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::VaultUnreadable);
  // Closed: nothing reads or writes until the workspace is opened again.
  EXPECT_FALSE(clients::get_client(*vault_, client.id).has_value());
  EXPECT_FALSE(vault_->ready());
  // The vault is closed by now, so the table is read through a separate connection opened with the
  // key. Finding no Bo shows that the client was not kept when its event could not be anchored.
  auto raw = open_keyed_connection(vault_->database_path().string(), fixed_key(1), kOpenExisting).value();
  auto names = raw->prepare("SELECT COUNT(*) FROM clients WHERE name = 'Bo'");
  ASSERT_TRUE(names && names->step() == SQLITE_ROW);
  EXPECT_EQ(names->integer(0), 0);
}

TEST_F(ClientsTest, LockedWorkspaceRefusesReadsAndWrites) {
  // Locking comes first, so both a read and a write meet the locked state and must give the same
  // refusal.
  ASSERT_TRUE(vault_->lock().has_value());
  expect_refused(clients::list_clients(*vault_), WorkspaceErrorCode::VaultLocked, "The workspace is locked.");
  expect_refused(clients::create_client(*vault_, new_client("Ana")), WorkspaceErrorCode::VaultLocked,
                 "The workspace is locked.");
}

}  // namespace
}  // namespace talvorin::vault::testing
