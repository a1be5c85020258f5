/*
 * Builds client records from database rows and carries out the create, edit, archive, restore and
 * delete changes on them. List and single reads share one query text, whose rows pass through
 * ClientRow::read and into_record. A change checks its input first, then works inside one audited
 * transaction: refusals, the write, an activity entry through the shared head, and for all but
 * delete the record to return. Edits rest on the revision number, which archive and restore also
 * raise. Delete has further work once its transaction has succeeded.
 */
#include "vault/clients/clients.hpp"
#include "domain/client/client_inputs.hpp"
#include "vault/voice/removal.hpp"
#include "vault/voice/store.hpp"

#include <vector>

#include "core/base/try.hpp"
#include "domain/errors/client_error.hpp"
#include "domain/identifier.hpp"
#include "vault/audit/records_activity.hpp"
#include "vault/audited_write.hpp"
#include "vault/storage_upkeep.hpp"
#include "vault/row/row_read.hpp"
#include "vault/run_guards.hpp"
#include "vault/store_hooks.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::clients {
namespace dc = domain::client;
using domain::audit::AuditEventKind;
using domain::audit::AuditHead;
namespace {

// The counts come from one grouped read that the sessions' client state index covers
// (`idx_sessions_client_state`), never a count per client over the session rows, which carry the
// notes. A client's sessions are those not deleted and, while the client is active, not archived.
// No INDEXED BY: a workspace made before the index still reads, only slower.
constexpr std::string_view kCounts =
    "WITH counts AS MATERIALIZED (SELECT client_id, COUNT(*) AS every_count, SUM(archived_at IS NULL) AS live_count, "
    "MAX(session_date) AS every_last, MAX(CASE WHEN archived_at IS NULL THEN session_date END) AS live_last "
    "FROM sessions WHERE deleted_at IS NULL";
// Opens by closing the counts subquery, so that a client filter can still be added before it. The
// select order is a contract with ClientRow::read, which takes columns by position, 0 to 16. With
// five undeleted sessions, two of them archived, an active client shows 3 and an archived one
// shows 5. A client without sessions has no counts row, hence ifnull for the count, while the last
// date stays null.
constexpr std::string_view kClientQuery =
    " GROUP BY client_id) "
    "SELECT c.id, c.name, c.reference, c.pronouns, c.email, c.phone, c.focus, c.notes, c.color, "
    "c.recording_preference, c.recording_preference_updated_at, c.archived_at, c.revision, c.created_at, "
    "c.updated_at, CASE WHEN c.archived_at IS NULL THEN ifnull(n.live_count, 0) ELSE ifnull(n.every_count, 0) END "
    "AS session_count, CASE WHEN c.archived_at IS NULL THEN n.live_last ELSE n.every_last END AS last_session_date "
    "FROM clients c LEFT JOIN counts n ON n.client_id = c.id";
// The id settles the order of clients created at the same time, so the list does not shuffle
// between reads.
constexpr std::string_view kListTail = " WHERE c.deleted_at IS NULL ORDER BY c.created_at DESC, c.id DESC";
// Uses the same ?1 as the filter inside the counts, so one bind serves both places.
constexpr std::string_view kSingleTail = " WHERE c.deleted_at IS NULL AND c.id = ?1";

// For a single client the filter goes in before the grouping, so only that client's sessions are
// counted. Without it the result would be the same but every client's sessions would be read.
std::string client_query(bool single) {
  std::string sql(kCounts);
  if (single) sql += " AND client_id = ?1";
  sql += kClientQuery;
  sql += single ? kSingleTail : kListTail;
  return sql;
}

WorkspaceError db_failure() { return WorkspaceError::from_database_failure(); }

Result<std::string> client_id_input(std::string_view text) { return domain::validate_uuid_id(text, "Client ID"); }

// Runs one change statement; a constraint violation on the reference becomes the conflict.
Status run_client_write(Connection& connection, Statement& stmt) {
  // These statements return no rows, so success is SQLITE_DONE and not SQLITE_ROW. The message
  // belongs to the connection's latest call and has to be read before anything else runs on it.
  const int rc = stmt.step();
  if (rc == SQLITE_DONE) return {};
  return std::unexpected(map_constraint_error(rc, sqlite3_errmsg(connection.handle())));
}

// The first refusal wins. The verb is put into the message as it stands, so callers pass a form
// such as "archiving", giving "before archiving this client." Archive and delete call this inside
// their write transaction, ahead of their first change.
Status refuse_busy_client(Connection& connection, std::string_view client_id, std::string_view verb) {
  TRY_VOID(mood::guard_client(connection, client_id, verb));
  TRY_VOID(notes::summary::guard_client(connection, client_id, verb));
  const bool busy = TRY(exists_for(
      connection,
      "SELECT EXISTS(SELECT 1 FROM sessions WHERE client_id = ?1 AND status IN ('Transcribing', 'Recording'))",
      client_id));
  if (busy) {
    return std::unexpected(WorkspaceError::conflict("Wait for transcription to finish, or cancel it, before " +
                                                    std::string(verb) + " this client."));
  }
  return {};
}

}  // namespace

WorkspaceError client_gone() { return domain::to_workspace_error(domain::ClientError::Gone); }

Result<ClientRow> ClientRow::read(const Statement& stmt) {
  ClientRow out;
  // Listed in the order of the query's first ten columns; the loop below pairs entry n with column
  // n.
  std::string* texts[] = {&out.id,    &out.name,  &out.reference, &out.pronouns, &out.email,
                          &out.phone, &out.focus, &out.notes,     &out.color,    &out.recording_preference};
  for (int col = 0; col < 10; ++col) *texts[col] = TRY(row::text(stmt, col));
  out.recording_preference_updated_at = TRY(row::optional_text(stmt, 10));
  out.archived_at = TRY(row::optional_text(stmt, 11));
  out.revision = TRY(row::integer(stmt, 12));
  out.created_at = TRY(row::text(stmt, 13));
  out.updated_at = TRY(row::text(stmt, 14));
  out.session_count = TRY(row::unsigned32(stmt, 15));
  out.last_session_date = TRY(row::optional_text(stmt, 16));
  return out;
}

// Consumes the row: its strings are moved out, so it must not be used afterwards. Colour and
// preference are parsed first because stored text can fail to parse, and one such value fails the
// whole record.
Result<dc::ClientRecord> ClientRow::into_record() && {
  dc::ClientRecord record;
  record.color = TRY(dc::parse_stored_color(color));
  record.recording_preference = TRY(dc::parse_stored_recording_preference(recording_preference));
  record.id = std::move(id);
  record.name = std::move(name);
  record.reference = std::move(reference);
  record.pronouns = std::move(pronouns);
  record.email = std::move(email);
  record.phone = std::move(phone);
  record.focus = std::move(focus);
  record.notes = std::move(notes);
  record.recording_preference_updated_at = std::move(recording_preference_updated_at);
  record.archived_at = std::move(archived_at);
  record.session_count = session_count;
  record.last_session_date = std::move(last_session_date);
  record.revision = revision;
  record.created_at = std::move(created_at);
  record.updated_at = std::move(updated_at);
  return record;
}

// A single unreadable row fails the whole list instead of being left out. The next reference is a
// proposal from the listed clients only; create_client works out its own inside its transaction.
Result<dc::ClientListResponse> query_client_list(Connection& connection) {
  auto stmt = TRY(connection.prepare_or_error(client_query(false)));
  dc::ClientListResponse response;
  std::vector<std::string> references;
  while (TRY(stmt.next_row())) {
    auto record = TRY(TRY(ClientRow::read(stmt)).into_record());
    references.push_back(record.reference);
    response.clients.push_back(std::move(record));
  }
  response.next_reference = dc::next_client_reference(references);
  return response;
}

// A missing client and one marked deleted give the same answer, client_gone.
Result<dc::ClientRecord> query_single_client(Connection& connection, std::string_view client_id) {
  auto stmt = TRY(connection.prepare_or_error(client_query(true)));
  stmt.bind(1, client_id);
  if (!TRY(stmt.next_row())) return std::unexpected(client_gone());
  return TRY(ClientRow::read(stmt)).into_record();
}

// A lighter read than the full record, with no session counts. An empty optional means no such
// client, while a database failure is an error, so callers must test both. The preference stays as
// stored text for the caller to parse.
Result<std::optional<ClientEditState>> read_edit_state(Connection& connection, std::string_view client_id) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT reference, archived_at, revision, recording_preference, recording_preference_updated_at "
      "FROM clients WHERE id = ?1 AND deleted_at IS NULL"));
  stmt.bind(1, client_id);
  if (!TRY(stmt.next_row())) return std::optional<ClientEditState>{};
  ClientEditState state;
  state.reference = TRY(row::text(stmt, 0));
  state.archived_at = TRY(row::optional_text(stmt, 1));
  state.revision = TRY(row::integer(stmt, 2));
  state.recording_preference = TRY(row::text(stmt, 3));
  state.recording_preference_updated_at = TRY(row::optional_text(stmt, 4));
  return state;
}

WorkspaceError map_constraint_error(int result_code, std::string_view database_message) {
  // SQLite keeps the primary code in the low byte of an extended code: 2067, a unique violation,
  // masks to 19, which is SQLITE_CONSTRAINT. The test therefore works whether or not extended
  // codes are switched on.
  const bool constraint = (result_code & 0xff) == SQLITE_CONSTRAINT;
  // SQLite names the index when a unique index on an expression is violated, and the table and
  // column when it is on a plain column, so both spellings are looked for.
  if (constraint && (database_message.find("idx_clients_reference_ci") != std::string_view::npos ||
                     database_message.find("clients.reference") != std::string_view::npos)) {
    return domain::to_workspace_error(domain::ClientError::ReferenceTaken);
  }
  return db_failure();
}

// An archived client is refused in every mode. The recording preference matters only when the
// session would capture more than notes, so a notes-only session passes before it is looked at.
Status require_session_client(Connection& connection, std::string_view client_id, domain::session::CaptureMode mode) {
  const auto client = TRY(query_single_client(connection, client_id));
  if (client.archived_at) return domain::fail(domain::ClientError::ArchivedBeforeSession);
  if (mode == domain::session::CaptureMode::NotesOnly) return {};
  if (client.recording_preference == dc::RecordingPreference::NotesOnly) {
    constexpr std::string_view kSpace = " \t\n\v\f\r";
    const std::string_view name = client.name;
    const auto start = name.find_first_not_of(kSpace);
    // The message uses the first word of the name: "  Test Client" starts at 2, ends at 6 and
    // gives "Test". A name of one word runs to its end, and an empty or blank name keeps the
    // fallback.
    std::string first = "This client";
    if (start != std::string_view::npos) {
      const auto end = name.find_first_of(kSpace, start);
      first = std::string(name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    }
    return std::unexpected(
        WorkspaceError::conflict(first + " prefers no recording. Change this in their profile first."));
  }
  return {};
}

Result<dc::ClientRecord> get_client(Vault& vault, std::string_view client_id) {
  // Checked before the connection is taken, so a malformed id never reaches the database.
  const auto id = TRY(client_id_input(client_id));
  return vault.with_connection([&](Connection& db) { return query_single_client(db, id); });
}

Result<dc::ClientListResponse> list_clients(Vault& vault) {
  return vault.with_connection([&](Connection& db) { return query_client_list(db); });
}

Result<dc::ClientRecord> create_client(Vault& vault, const dc::CreateClientInput& input) {
  const auto fields = TRY(dc::validate_fields(input.fields));
  return with_audited_transaction(vault, [&](Connection& db, AuditHead& head) -> Result<dc::ClientRecord> {
    std::vector<std::string> references;
    {
      // Reads all rows, also those marked deleted, because the unique index on the reference
      // covers them too. The number of rows later picks the colour. The inner block finishes this
      // statement before the insert is prepared.
      auto stmt = TRY(db.prepare_or_error("SELECT reference FROM clients"));
      while (TRY(stmt.next_row())) references.push_back(TRY(row::text(stmt, 0)));
    }
    dc::ClientRecord record;
    record.id = random_uuid_v4();
    record.name = fields.name;
    // A reference typed by the user is kept; an empty one is replaced by the next in sequence,
    // computed in the same transaction as the insert.
    record.reference = fields.reference.empty() ? dc::next_client_reference(references) : fields.reference;
    record.pronouns = fields.pronouns;
    record.email = fields.email;
    record.phone = fields.phone;
    record.focus = fields.focus;
    record.notes = fields.notes;
    record.color = dc::color_for_new_client(references.size());
    record.recording_preference = input.recording_preference;
    // The record is returned without reading the row back, so these values must agree with the
    // literals in the insert: revision 1, not archived, and one moment for all three times.
    record.revision = 1;
    record.created_at = now_rfc3339();
    record.updated_at = record.created_at;
    record.recording_preference_updated_at = record.created_at;
    auto insert = TRY(db.prepare_or_error(
        "INSERT INTO clients (id, name, reference, pronouns, email, phone, focus, notes, color, archived_at, revision, "
        "created_at, updated_at, deleted_at, recording_preference, recording_preference_updated_at) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, NULL, 1, ?10, ?10, NULL, ?11, ?10)"));
    insert.bind(1, record.id).bind(2, record.name).bind(3, record.reference).bind(4, record.pronouns);
    insert.bind(5, record.email).bind(6, record.phone).bind(7, record.focus).bind(8, record.notes);
    insert.bind(9, dc::as_str(record.color)).bind(10, record.created_at);
    insert.bind(11, dc::stored_word(record.recording_preference));
    // Goes through run_client_write so that a reference already in use, even in other letter case,
    // is reported as taken and not as a database failure.
    TRY_VOID(run_client_write(db, insert));
    TRY_VOID(audit::record_activity(db, head, AuditEventKind::ClientCreated, record.id));
    return record;
  });
}

Result<dc::ClientRecord> update_client(Vault& vault, const dc::UpdateClientInput& input) {
  const auto update = TRY(input.validate());
  return with_audited_transaction(vault, [&](Connection& db, AuditHead& head) -> Result<dc::ClientRecord> {
    // Read inside the transaction, so the checks below hold until the update is written.
    const auto state = TRY(read_edit_state(db, update.id));
    if (!state) return std::unexpected(client_gone());
    if (state->archived_at) return domain::fail(domain::ClientError::ArchivedBeforeEdit);
    // Guards against overwriting someone else's edit. If two editors both load revision 4, the
    // first save stores 5, and the second, still expecting 4, is refused.
    if (state->revision != update.expected_revision) {
      return domain::fail(domain::ClientError::ChangedElsewhere);
    }
    const std::string now = now_rfc3339();
    const auto stored = TRY(dc::parse_stored_recording_preference(state->recording_preference));
    // Only the step from notes only to allowed needs confirming; the opposite step and an
    // unchanged preference go through.
    if (stored == dc::RecordingPreference::NotesOnly &&
        update.recording_preference == dc::RecordingPreference::Allowed && !update.confirm_recording_allowed) {
      return domain::fail(domain::ClientError::RecordingNotConfirmed);
    }
    // The time moves only when the preference itself changes. Editing a phone number keeps the old
    // time, including a null one.
    const auto preference_at = stored == update.recording_preference ? state->recording_preference_updated_at
                                                                     : std::optional<std::string>(now);
    // An empty reference means keep the present one, unlike in create_client, where it asks for a
    // new one.
    const std::string& reference = update.fields.reference.empty() ? state->reference : update.fields.reference;
    auto stmt = TRY(db.prepare_or_error(
        "UPDATE clients SET name = ?1, reference = ?2, pronouns = ?3, email = ?4, phone = ?5, focus = ?6, notes = ?7, "
        "revision = ?8, updated_at = ?9, recording_preference = ?11, recording_preference_updated_at = ?12 WHERE id = "
        "?10"));
    const auto& f = update.fields;
    stmt.bind(1, f.name).bind(2, reference).bind(3, f.pronouns).bind(4, f.email).bind(5, f.phone);
    stmt.bind(6, f.focus).bind(7, f.notes).bind(8, state->revision + 1).bind(9, now).bind(10, update.id);
    stmt.bind(11, dc::stored_word(update.recording_preference));
    if (preference_at) {
      stmt.bind(12, *preference_at);
    } else {
      stmt.bind_null(12);
    }
    TRY_VOID(run_client_write(db, stmt));
    TRY_VOID(audit::record_activity(db, head, AuditEventKind::ClientUpdated, update.id));
    // Read back so that the returned record carries the session count and last date, which the
    // edit state lacks.
    return query_single_client(db, update.id);
  });
}

Result<dc::ClientRecord> archive_client(Vault& vault, std::string_view client_id) {
  const auto id = TRY(client_id_input(client_id));
  return with_audited_transaction(vault, [&](Connection& db, AuditHead& head) -> Result<dc::ClientRecord> {
    TRY_VOID(refuse_busy_client(db, id, "archiving"));
    const std::string now = now_rfc3339();
    // COALESCE keeps the first archive time when an archived client is archived again; the
    // revision and update time still move.
    auto stmt = TRY(db.prepare_or_error(
        "UPDATE clients SET archived_at = COALESCE(archived_at, ?1), revision = revision + 1, updated_at = ?1 "
        "WHERE id = ?2 AND deleted_at IS NULL"));
    stmt.bind(1, now).bind(2, id);
    TRY_VOID(stmt.run());
    // Covers only the statement just run, so it has to be tested before the sessions are updated.
    // Zero rows means the client is missing or marked deleted.
    if (db.changes() == 0) return std::unexpected(client_gone());
    // Marks just the sessions this call archives. If two of five were already archived, three get
    // the mark, and restore_client can later bring back those three and leave the two alone.
    auto sessions = TRY(db.prepare_or_error(
        "UPDATE sessions SET archived_at = ?1, archived_with_client = 1, revision = revision + 1, updated_at = ?1 "
        "WHERE client_id = ?2 AND archived_at IS NULL AND deleted_at IS NULL"));
    sessions.bind(1, now).bind(2, id);
    TRY_VOID(sessions.run());
    TRY_VOID(audit::record_activity(db, head, AuditEventKind::ClientArchived, id));
    return query_single_client(db, id);
  });
}

Result<dc::ClientRecord> restore_client(Vault& vault, std::string_view client_id) {
  const auto id = TRY(client_id_input(client_id));
  return with_audited_transaction(vault, [&](Connection& db, AuditHead& head) -> Result<dc::ClientRecord> {
    const std::string now = now_rfc3339();
    auto stmt =
        TRY(db.prepare_or_error("UPDATE clients SET archived_at = NULL, revision = revision + 1, updated_at = ?1 WHERE "
                                "id = ?2 AND deleted_at IS NULL"));
    stmt.bind(1, now).bind(2, id);
    TRY_VOID(stmt.run());
    if (db.changes() == 0) return std::unexpected(client_gone());
    // Selects by the mark set in archive_client and clears it, so a session later archived on its
    // own is not revived by another restore.
    auto sessions = TRY(db.prepare_or_error(
        "UPDATE sessions SET archived_at = NULL, archived_with_client = 0, revision = revision + 1, updated_at = ?1 "
        "WHERE client_id = ?2 AND archived_with_client = 1 AND deleted_at IS NULL"));
    sessions.bind(1, now).bind(2, id);
    TRY_VOID(sessions.run());
    TRY_VOID(audit::record_activity(db, head, AuditEventKind::ClientUpdated, id));
    return query_single_client(db, id);
  });
}

Status delete_client(Vault& vault, std::string_view client_id) {
  const auto id = TRY(client_id_input(client_id));
  // Fetched before the transaction starts: without the registered hook the delete is refused with
  // nothing changed, instead of leaving the assistant's records to a silent cascade.
  const auto remove_assistant_records = vault.hooks().get<AssistantRemoval>();
  if (!remove_assistant_records) return std::unexpected(missing_store_hook());
  const auto removed_media = with_audited_transaction(vault, [&](Connection& db, AuditHead& head) -> Result<bool> {
    TRY_VOID(refuse_busy_client(db, id, "deleting"));
    // The client's own voice and the voices learned from the client's sessions go first, by
    // the rules that keep the other profiles and decisions consistent.
    const auto uuid = domain::Uuid::parse(id);
    if (!uuid) return std::unexpected(client_gone());
    // The removal returns a new head, which must replace the old one so that the entries appended
    // below follow those written for the voices.
    head = TRY(voice::remove_client_source_samples(db, *uuid, now_unix_ms(), head)).head;
    // The client's preparation briefs would go by cascade; removing them here records each one.
    TRY_VOID((*remove_assistant_records)(db, id, head));
    auto stmt = TRY(db.prepare_or_error("DELETE FROM clients WHERE id = ?1"));
    stmt.bind(1, id);
    TRY_VOID(stmt.run());
    // SQLite's change count leaves out rows removed by cascade, so this speaks for the client row
    // alone. An error here also undoes the voice and assistant removals above.
    if (db.changes() == 0) return std::unexpected(client_gone());
    // Comes after the client's row is deleted, and takes any media object that no session refers
    // to, not just this client's. An object still used by another session stays.
    TRY_VOID(
        db.exec_or_error("DELETE FROM media_objects WHERE NOT EXISTS (SELECT 1 FROM sessions WHERE sessions.media_id = "
                         "media_objects.id)"));
    // Taken before the activity entry is written, since a later write on the connection would
    // replace the count.
    const bool removed = db.changes() > 0;
    TRY_VOID(audit::record_activity(db, head, AuditEventKind::ClientDeleted, id));
    return removed;
  });
  // A failed transaction ends here, so the cleanup below runs only after a successful delete.
  if (!removed_media) return std::unexpected(removed_media.error());
  scrub_journal(vault);
  // Playback and media storage are touched only when media rows were in fact removed; scrubbing
  // the journal does not depend on that.
  if (*removed_media) {
    vault.clear_playback();
    maintain_media_storage(vault);
  }
  return {};
}

namespace {

// References are unique without regard to ASCII case, so "AB1" and "ab1" collide, also with a row
// marked deleted. map_constraint_error looks for this index by name, so renaming it means changing
// both. The preference check admits two words, and what stored_word yields must be one of them.
constexpr std::string_view kClientTables = R"sql(
CREATE TABLE clients (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  reference TEXT NOT NULL,
  pronouns TEXT NOT NULL,
  email TEXT NOT NULL,
  phone TEXT NOT NULL,
  focus TEXT NOT NULL,
  notes TEXT NOT NULL,
  color TEXT NOT NULL,
  recording_preference TEXT NOT NULL DEFAULT 'allowed' CHECK (recording_preference IN ('allowed', 'notes_only')),
  recording_preference_updated_at TEXT,
  archived_at TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE UNIQUE INDEX idx_clients_reference_ci ON clients(lower(reference));
CREATE INDEX idx_clients_created_at ON clients(created_at DESC);
)sql";

}  // namespace

// The clients table and its indexes; created by opening::initialize in its order.
Status initialize(Connection& connection) { return connection.exec_or_error(kClientTables); }

}  // namespace talvorin::vault::clients
