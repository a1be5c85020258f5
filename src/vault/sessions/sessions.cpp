/*
 * Reads sessions from the database, turns them into records for callers, and defines the sessions
 * table. One shared SELECT feeds SessionRow::read, which copies the columns as stored; into_record
 * then parses the stored texts and adds the speakers and a short transcript preview. The full list
 * loads speakers and previews for all sessions in two bulk queries, whereas single, per-client and
 * recent reads fetch them session by session. The query functions work on a connection the caller
 * already holds, so write transactions can use them too, and the Vault functions take a connection
 * around them. Soft-deleted sessions are left out throughout.
 */
#include "vault/sessions/sessions.hpp"

#include <map>

#include "core/base/try.hpp"
#include "domain/identifier.hpp"
#include "domain/errors/session_error.hpp"
#include "vault/row/row_read.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::sessions {
namespace ds = domain::session;
namespace {

// Column order is the order SessionRow::read expects.
constexpr std::string_view kSessionSelect =
    "SELECT s.id, s.client_id, s.capture_mode, s.media_id, s.session_type, s.session_date, s.duration_seconds, "
    "s.status, s.failure_reason, s.interrupted, s.notes, s.note_version, s.note_finalised_at, "
    "s.live_draft IS NOT NULL AS live_draft_ready, "
    "EXISTS(SELECT 1 FROM session_summaries ss WHERE ss.session_id = s.id AND ss.generated_document != 'null') "
    "AS summary_ready, "
    "s.source_name, s.capture_mode = 'recorded' AS is_recording, s.archived_at, s.self_speaker_id, "
    "s.transcript_revision, s.speaker_revision, "
    "(s.self_speaker_id IS NOT NULL "
    "OR EXISTS(SELECT 1 FROM session_speaker_decisions d WHERE d.session_id=s.id "
    "AND d.generation=s.transcription_generation) "
    "OR EXISTS(SELECT 1 FROM session_speakers p WHERE p.session_id = s.id AND p.deleted_at IS NULL "
    "AND p.role != 'Unassigned')) AS speaker_identity_checked, "
    "(SELECT speaker_id FROM mood_analyses WHERE session_id = s.id) AS mood_speaker_id, "
    "(SELECT created_at FROM mood_analyses WHERE session_id = s.id) AS mood_analyzed_at, "
    "s.revision, s.created_at, s.updated_at, t.id IS NOT NULL AS has_transcript "
    "FROM sessions s LEFT JOIN transcripts t ON t.session_id = s.id AND t.deleted_at IS NULL";

// A line may have a correction that replaces its text. The left join keeps uncorrected lines, and
// the deleted_at test sits in the join condition so that a withdrawn correction falls back to the
// original line instead of dropping it.
constexpr std::string_view kPreviewJoin =
    "FROM transcript_lines l LEFT JOIN transcript_corrections c ON c.session_id = l.session_id "
    "AND c.line_id = l.line_id AND c.deleted_at IS NULL";

// Put on a record by into_record when the session has a transcript.
constexpr std::string_view kModelsLabel = "On-device transcription and speaker diarization";

// Columns start at 1 because both speaker queries select session_id first. A new query that uses
// this reader must keep that order: session_id, speaker_id, name, role, color.
Result<ds::SessionSpeakerRecord> read_speaker(const Statement& stmt) {
  ds::SessionSpeakerRecord speaker;
  speaker.id = TRY(row::text(stmt, 1));
  speaker.name = TRY(row::text(stmt, 2));
  speaker.role = TRY(ds::parse_stored_role(TRY(row::text(stmt, 3))));
  if (const auto color = TRY(row::optional_integer(stmt, 4))) {
    // The record holds 16 bits, so the range is checked before the cast. Without the check a
    // stored 70000 would silently become 4464. A NULL color leaves the field as it was
    // constructed.
    if (*color < 0 || *color > UINT16_MAX) return std::unexpected(WorkspaceError::from_database_failure());
    speaker.color = static_cast<std::uint16_t>(*color);
  }
  return speaker;
}

// Puts one space between texts and gives an empty string for no texts.
std::string join_preview(const std::vector<std::string>& texts) {
  std::string joined;
  for (const auto& text : texts) {
    // Comparing addresses finds the first element even when it is empty, so "" and "b" give " b"
    // and the separator does not depend on the content.
    if (!joined.empty() || &text != &texts.front()) joined += ' ';
    joined += text;
  }
  return joined;
}

// Version 3 with a time gives a finalised note, version 3 without a time a draft that carries 3,
// and neither a draft with no version. A time without a version is an error, matching the table's
// CHECK that a finalised note has a version.
Result<domain::session::NoteStatus> note_status(const std::optional<std::int64_t>& version,
                                                const std::optional<std::string>& finalised_at) {
  if (version && finalised_at) return domain::session::NoteFinalised{*version, *finalised_at};
  if (finalised_at) return domain::fail(domain::SessionError::NoteVersionUnreadable);
  return domain::session::NoteDraft{version};
}

}  // namespace

// Used where a lookup by id matches no row that is still live.
WorkspaceError session_not_found() { return domain::to_workspace_error(domain::SessionError::NotFound); }

// Reads by position, 0 to 27, so adding, removing or moving a column in kSessionSelect means
// renumbering here. Columns that may be NULL go through the optional readers, among them the two
// mood columns, whose subqueries give NULL when the session has no analysis. The first unreadable
// column ends the read with its error.
Result<SessionRow> SessionRow::read(const Statement& stmt) {
  SessionRow out;
  out.id = TRY(row::text(stmt, 0));
  out.client_id = TRY(row::text(stmt, 1));
  out.capture_mode = TRY(row::text(stmt, 2));
  out.media_id = TRY(row::optional_text(stmt, 3));
  out.session_type = TRY(row::text(stmt, 4));
  out.session_date = TRY(row::text(stmt, 5));
  out.duration_seconds = TRY(row::unsigned32(stmt, 6));
  out.status = TRY(row::text(stmt, 7));
  out.failure_reason = TRY(row::optional_text(stmt, 8));
  out.interrupted = TRY(row::boolean(stmt, 9));
  out.notes = TRY(row::text(stmt, 10));
  out.note_version = TRY(row::optional_integer(stmt, 11));
  out.note_finalised_at = TRY(row::optional_text(stmt, 12));
  out.live_draft_ready = TRY(row::boolean(stmt, 13));
  out.summary_ready = TRY(row::boolean(stmt, 14));
  out.source_name = TRY(row::text(stmt, 15));
  out.is_recording = TRY(row::boolean(stmt, 16));
  out.archived_at = TRY(row::optional_text(stmt, 17));
  out.self_speaker_id = TRY(row::optional_text(stmt, 18));
  out.transcript_revision = TRY(row::integer(stmt, 19));
  out.speaker_revision = TRY(row::integer(stmt, 20));
  out.speaker_identity_checked = TRY(row::boolean(stmt, 21));
  out.mood_speaker_id = TRY(row::optional_text(stmt, 22));
  out.mood_analyzed_at = TRY(row::optional_text(stmt, 23));
  out.revision = TRY(row::integer(stmt, 24));
  out.created_at = TRY(row::text(stmt, 25));
  out.updated_at = TRY(row::text(stmt, 26));
  out.has_transcript = TRY(row::boolean(stmt, 27));
  return out;
}

// Callable on an rvalue alone, because it moves the strings out of the row; the row must not be
// used afterwards. Speakers and preview come from the caller, as they live in other tables.
Result<ds::SessionRecord> SessionRow::into_record(std::vector<ds::SessionSpeakerRecord> speakers,
                                                  std::string preview) && {
  ds::SessionRecord record;
  // The parses that can fail come first, so an unknown stored value returns an error before any
  // string has been moved out of the row.
  record.status = TRY(ds::parse_stored_status(status));
  record.capture_mode = TRY(ds::parse_stored_capture_mode(capture_mode));
  record.type = TRY(ds::parse_stored_session_type(session_type));
  record.note_status = TRY(note_status(note_version, note_finalised_at));
  record.id = std::move(id);
  record.client_id = std::move(client_id);
  record.media_id = std::move(media_id);
  record.date = std::move(session_date);
  record.duration_seconds = duration_seconds;
  record.failure_reason = std::move(failure_reason);
  record.interrupted = interrupted;
  record.source_name = std::move(source_name);
  record.is_recording = is_recording;
  record.archived = archived_at.has_value();
  record.archived_at = std::move(archived_at);
  record.transcript_ready = has_transcript;
  record.live_draft_ready = live_draft_ready;
  record.transcript_preview = std::move(preview);
  record.speakers = std::move(speakers);
  record.speaker_identity_checked = speaker_identity_checked;
  record.self_speaker_id = std::move(self_speaker_id);
  // Without a live transcript the label keeps its default.
  if (has_transcript) record.models_label = std::string(kModelsLabel);
  record.mood_speaker_id = std::move(mood_speaker_id);
  record.mood_analyzed_at = std::move(mood_analyzed_at);
  record.summary_ready = summary_ready;
  record.notes = std::move(notes);
  record.speaker_revision = speaker_revision;
  record.transcript_revision = transcript_revision;
  record.revision = revision;
  record.created_at = std::move(created_at);
  record.updated_at = std::move(updated_at);
  return record;
}

// Reads just the columns that describe a session's transcription state, without the joins and
// subqueries of the full SELECT. The positions below follow this statement's own column order.
Result<std::optional<TranscriptionStateRow>> TranscriptionStateRow::load(Connection& connection,
                                                                         std::string_view session_id) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT media_id, capture_mode, duration_seconds, status, failure_reason, interrupted, archived_at, "
      "transcription_generation FROM sessions WHERE id = ?1 AND deleted_at IS NULL"));
  stmt.bind(1, session_id);
  // A missing or soft-deleted session is an empty optional rather than an error, so the caller
  // decides what absence means. A failed read still returns an error.
  if (!TRY(stmt.next_row())) return std::optional<TranscriptionStateRow>{};
  TranscriptionStateRow out;
  out.media_id = TRY(row::optional_text(stmt, 0));
  out.capture_mode = TRY(row::text(stmt, 1));
  out.duration_seconds = TRY(row::unsigned32(stmt, 2));
  out.status = TRY(row::text(stmt, 3));
  out.failure_reason = TRY(row::optional_text(stmt, 4));
  out.interrupted = TRY(row::boolean(stmt, 5));
  out.archived_at = TRY(row::optional_text(stmt, 6));
  out.transcription_generation = TRY(row::integer(stmt, 7));
  return out;
}

Result<ds::SessionLifecycleState> TranscriptionStateRow::lifecycle() const {
  return lifecycle_state(status, failure_reason, interrupted);
}

// Turns the stored status text into a typed state and fails on a text the parser does not know.
// The reason and the interrupted flag matter for the two failed states alone, so callers that want
// just the label may pass nullopt and false.
Result<ds::SessionLifecycleState> lifecycle_state(std::string_view status,
                                                  const std::optional<std::string>& failure_reason, bool interrupted) {
  const auto parsed = TRY(ds::parse_stored_status(status));
  if (parsed == ds::SessionStatusLabel::ImportFailed || parsed == ds::SessionStatusLabel::TranscriptionFailed) {
    // A failed session stored without a reason gets an empty one.
    return ds::SessionLifecycleState::failed(parsed, failure_reason.value_or(""), interrupted);
  }
  return ds::SessionLifecycleState::of(parsed);
}

// Lists all live sessions, archived ones included, newest first. Three queries run however many
// sessions there are, instead of two extra ones per session.
Result<std::vector<ds::SessionRecord>> query_sessions(Connection& connection) {
  // Speakers grouped by session id. Rows arrive in ordinal order within a session, so push_back
  // keeps that order in each list.
  std::map<std::string, std::vector<ds::SessionSpeakerRecord>, std::less<>> speakers;
  {
    auto stmt = TRY(connection.prepare_or_error(
        "SELECT session_id, speaker_id, name, role, color FROM session_speakers WHERE deleted_at IS NULL "
        "ORDER BY session_id, ordinal ASC"));
    while (TRY(stmt.next_row())) {
      auto session_id = TRY(row::text(stmt, 0));
      speakers[std::move(session_id)].push_back(TRY(read_speaker(stmt)));
    }
  }
  std::map<std::string, std::vector<std::string>, std::less<>> previews;
  {
    // Takes lines up to ordinal 2 for each session, with the corrected text where there is one.
    // The second sort key matters, since the texts are later joined in the order they arrive.
    auto stmt = TRY(connection.prepare_or_error("SELECT l.session_id, COALESCE(c.text, l.text) AS text " +
                                                std::string(kPreviewJoin) +
                                                " WHERE l.ordinal <= 2 ORDER BY l.session_id, l.ordinal ASC"));
    while (TRY(stmt.next_row())) {
      auto session_id = TRY(row::text(stmt, 0));
      previews[std::move(session_id)].push_back(TRY(row::text(stmt, 1)));
    }
  }
  // Creation time and then id break ties between sessions on the same date, which keeps the order
  // stable between calls.
  auto stmt = TRY(connection.prepare_or_error(
      std::string(kSessionSelect) +
      " WHERE s.deleted_at IS NULL ORDER BY s.session_date DESC, s.created_at DESC, s.id DESC"));
  std::vector<ds::SessionRecord> records;
  while (TRY(stmt.next_row())) {
    auto session = TRY(SessionRow::read(stmt));
    std::vector<ds::SessionSpeakerRecord> own_speakers;
    // A session without speakers has no map entry and gets an empty list. A found entry is moved
    // out and erased, since each session id turns up once in this loop.
    if (auto found = speakers.find(session.id); found != speakers.end()) {
      own_speakers = std::move(found->second);
      speakers.erase(found);
    }
    std::string preview;
    if (auto found = previews.find(session.id); found != previews.end()) {
      preview = join_preview(found->second);
      previews.erase(found);
    }
    // One unreadable session fails the whole list; no partial result is returned.
    records.push_back(TRY(std::move(session).into_record(std::move(own_speakers), std::move(preview))));
  }
  return records;
}

namespace {

// A read row with its speakers and transcript preview, each read for this session alone.
Result<ds::SessionRecord> complete_session(Connection& connection, SessionRow session) {
  const std::string session_id = session.id;
  std::vector<ds::SessionSpeakerRecord> speakers;
  {
    // Filters and sorts like the bulk speaker query, so a session shows the same speakers
    // whichever path loads it. session_id is selected to keep the positions read_speaker expects.
    auto stmt = TRY(connection.prepare_or_error(
        "SELECT session_id, speaker_id, name, role, color FROM session_speakers WHERE session_id = ?1 "
        "AND deleted_at IS NULL ORDER BY ordinal ASC"));
    stmt.bind(1, session_id);
    while (TRY(stmt.next_row())) speakers.push_back(TRY(read_speaker(stmt)));
  }
  std::vector<std::string> texts;
  {
    // The same lines and corrections as the bulk preview query, narrowed to one session, so both
    // paths build the same preview.
    auto stmt = TRY(connection.prepare_or_error("SELECT COALESCE(c.text, l.text) AS text " + std::string(kPreviewJoin) +
                                                " WHERE l.session_id = ?1 AND l.ordinal <= 2 ORDER BY l.ordinal ASC"));
    stmt.bind(1, session_id);
    while (TRY(stmt.next_row())) texts.push_back(TRY(row::text(stmt, 0)));
  }
  // The row is given up here, after its id has served both queries.
  return std::move(session).into_record(std::move(speakers), join_preview(texts));
}

// Every row of `stmt` read first, then each completed with its own reads.
Result<std::vector<ds::SessionRecord>> complete_sessions(Connection& connection, Statement& stmt) {
  // Collecting the rows first means the statement has been stepped to its end before the speaker
  // and preview queries run on the same connection.
  std::vector<SessionRow> rows;
  while (TRY(stmt.next_row())) rows.push_back(TRY(SessionRow::read(stmt)));
  std::vector<ds::SessionRecord> records;
  records.reserve(rows.size());
  for (auto& row : rows) records.push_back(TRY(complete_session(connection, std::move(row))));
  return records;
}

}  // namespace

// Also used inside write transactions to return a session just after it was changed, so it must
// run on the caller's connection to see writes not yet committed. An archived session is found; a
// soft-deleted one is not.
Result<ds::SessionRecord> query_single_session(Connection& connection, std::string_view session_id) {
  // Declared outside the block so the row outlives its statement, which is released before the
  // further reads.
  std::optional<SessionRow> session;
  {
    auto stmt =
        TRY(connection.prepare_or_error(std::string(kSessionSelect) + " WHERE s.deleted_at IS NULL AND s.id = ?1"));
    stmt.bind(1, session_id);
    if (!TRY(stmt.next_row())) return std::unexpected(session_not_found());
    session = TRY(SessionRow::read(stmt));
  }
  return complete_session(connection, std::move(*session));
}

Result<std::vector<ds::SessionRecord>> query_client_sessions(Connection& connection, std::string_view client_id) {
  // Found on the client index; each row then gets its own speakers and preview.
  auto stmt = TRY(connection.prepare_or_error(
      std::string(kSessionSelect) +
      " WHERE s.client_id = ?1 AND s.deleted_at IS NULL AND s.archived_at IS NULL "
      "ORDER BY s.session_date DESC, s.id DESC"));
  // An unknown client matches no rows and gives an empty list, not an error. Archived sessions are
  // left out, unlike in the full list.
  stmt.bind(1, client_id);
  return complete_sessions(connection, stmt);
}

// Returns every active interrupted session plus up to `newest` others. With a limit of 5 and 2
// interrupted sessions, as many as 7 come back. The two halves test opposite statuses, so UNION
// ALL cannot yield a row twice. The limited half sits in its own subquery because a LIMIT directly
// on the union would count the interrupted ones too, and the outer ORDER BY then merges both
// halves by date.
Result<std::vector<ds::SessionRecord>> query_recent_sessions(Connection& connection, std::size_t newest) {
  // The interrupted ones are found on the client state index, the newest by walking the date
  // index until enough are found; no other session row is read.
  auto stmt = TRY(connection.prepare_or_error(
      std::string(kSessionSelect) +
      " WHERE s.rowid IN (SELECT rowid FROM sessions WHERE deleted_at IS NULL AND archived_at IS NULL "
      "AND status = 'Recording interrupted' UNION ALL SELECT rowid FROM (SELECT rowid FROM sessions "
      "WHERE deleted_at IS NULL AND archived_at IS NULL AND status != 'Recording interrupted' "
      "ORDER BY session_date DESC, created_at DESC, id DESC LIMIT ?1)) "
      "ORDER BY s.session_date DESC, s.created_at DESC, s.id DESC"));
  // A value of 0 leaves just the interrupted sessions.
  stmt.bind(1, static_cast<std::int64_t>(newest));
  return complete_sessions(connection, stmt);
}

// The id is checked before a connection is taken, so malformed text gives a validation error
// instead of "not found".
Result<ds::SessionRecord> get_session(Vault& vault, std::string_view session_id) {
  const auto id = TRY(domain::validate_uuid_id(session_id, "Session ID"));
  return vault.with_connection([&](Connection& db) { return query_single_session(db, id); });
}

Result<std::vector<ds::SessionRecord>> list_sessions(Vault& vault) {
  return vault.with_connection([&](Connection& db) { return query_sessions(db); });
}

Result<std::vector<ds::SessionRecord>> list_client_sessions(Vault& vault, std::string_view client_id) {
  const auto id = TRY(domain::validate_uuid_id(client_id, "Client ID"));
  return vault.with_connection([&](Connection& db) { return query_client_sessions(db, id); });
}

namespace {

// The table keeps rules the code relies on. Media is absent exactly for 'notes' sessions, and a
// finalised note must have a version. The unique index on the constant (1) covers just live rows
// with status 'Recording', so a second recording cannot be inserted or updated into place while
// one exists. Deleting a client row deletes its sessions, while media_id has no such cascade, so
// media needs its own deletion. Revisions start at 1, and the status texts are checked by the
// parsers, not by the table.
constexpr std::string_view kSessionTables = R"sql(
CREATE TABLE sessions (
  id TEXT PRIMARY KEY,
  client_id TEXT NOT NULL REFERENCES clients(id) ON DELETE CASCADE,
  media_id TEXT REFERENCES media_objects(id),
  capture_mode TEXT NOT NULL CHECK (capture_mode IN ('recorded', 'uploaded', 'notes')),
  session_type TEXT NOT NULL,
  session_date TEXT NOT NULL,
  duration_seconds INTEGER NOT NULL,
  status TEXT NOT NULL,
  failure_reason TEXT,
  interrupted INTEGER NOT NULL DEFAULT 0,
  source_name TEXT NOT NULL,
  archived_at TEXT,
  archived_with_client INTEGER NOT NULL DEFAULT 0,
  self_speaker_id TEXT,
  voice_enrollment_dismissed INTEGER NOT NULL DEFAULT 0 CHECK (voice_enrollment_dismissed IN (0,1)),
  transcription_generation INTEGER NOT NULL DEFAULT 0,
  speaker_revision INTEGER NOT NULL DEFAULT 0,
  mood_generation INTEGER NOT NULL DEFAULT 0,
  mood_active INTEGER NOT NULL DEFAULT 0,
  summary_generation INTEGER NOT NULL DEFAULT 0,
  summary_active INTEGER NOT NULL DEFAULT 0,
  notes TEXT NOT NULL DEFAULT '',
  notes_revision INTEGER NOT NULL DEFAULT 0 CHECK (notes_revision >= 0),
  note_version INTEGER CHECK (note_version >= 1),
  note_finalised_at TEXT,
  live_draft TEXT,
  transcript_revision INTEGER NOT NULL DEFAULT 0,
  revision INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  CHECK ((capture_mode = 'notes') = (media_id IS NULL)),
  CHECK (note_finalised_at IS NULL OR note_version IS NOT NULL)
);
CREATE UNIQUE INDEX idx_one_recording ON sessions((1)) WHERE status = 'Recording' AND deleted_at IS NULL;
CREATE INDEX idx_sessions_client_date ON sessions(client_id, session_date DESC);
CREATE INDEX idx_sessions_date ON sessions(session_date DESC, created_at DESC);
CREATE INDEX idx_sessions_client_state ON sessions(client_id, deleted_at, archived_at, session_date, status, mood_active, summary_active);
)sql";

}  // namespace

// Archived sessions do not count as active, whatever their status. EXISTS lets the database stop
// at the first match.
Result<bool> query_has_active_sessions(Connection& db) {
  auto stmt =
      TRY(db.prepare_or_error("SELECT EXISTS(SELECT 1 FROM sessions WHERE deleted_at IS NULL AND archived_at IS NULL)"));
  // SELECT EXISTS gives exactly one row, 0 or 1, even for an empty table, so no row at all is
  // treated as a database failure and not as "no sessions".
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  return stmt.integer(0) != 0;
}

// The same check for callers that hold the vault and not yet a connection.
Result<bool> has_active_sessions(Vault& vault) {
  return vault.with_connection([](Connection& db) { return query_has_active_sessions(db); });
}

// The sessions table and its indexes; created by opening::initialize in its order.
Status initialize(Connection& connection) { return connection.exec_or_error(kSessionTables); }

}  // namespace talvorin::vault::sessions
