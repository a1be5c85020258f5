// The knowledge tables: the chunks the index searches, and the knowledge-source queue of
// sessions whose chunks are out of date, queued by triggers on the clinical tables and
// emptied by the knowledge service.
#include "core/base/try.hpp"
#include "domain/errors/workspace_storage_error.hpp"
#include "vault/knowledge/knowledge_store.hpp"

namespace talvorin::vault::knowledge::sources {
namespace {

// The knowledge chunks the index searches, and their full-text table.
constexpr std::string_view kChunkTables = R"sql(
CREATE TABLE knowledge_chunks (
  rowid INTEGER PRIMARY KEY,
  id TEXT NOT NULL UNIQUE,
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  client_id TEXT NOT NULL REFERENCES clients(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK(kind IN ('transcript','note_section','clinician_note','recap')),
  source_ref TEXT NOT NULL,
  speaker_role TEXT NOT NULL CHECK(speaker_role IN ('unknown','therapist','client','other')),
  encounter_date TEXT NOT NULL,
  format_id TEXT,
  section_key TEXT,
  note_version INTEGER,
  finalised INTEGER NOT NULL CHECK(finalised IN (0,1)),
  is_homework INTEGER NOT NULL DEFAULT 0 CHECK(is_homework IN (0,1)),
  text TEXT NOT NULL,
  context_prefix TEXT CHECK(context_prefix IS NULL OR length(context_prefix) BETWEEN 1 AND 65536),
  text_hash BLOB NOT NULL CHECK(length(text_hash)=32),
  vector BLOB CHECK(vector IS NULL OR length(vector)=2048),
  model_fingerprint TEXT NOT NULL CHECK(length(model_fingerprint)=64),
  embedding_failed INTEGER NOT NULL DEFAULT 0 CHECK(embedding_failed IN (0,1)),
  indexed_at TEXT,
  CHECK((vector IS NULL)=(indexed_at IS NULL)),
  CHECK(embedding_failed=0 OR vector IS NULL),
  UNIQUE(session_id,kind,source_ref),
  FOREIGN KEY(session_id,note_version) REFERENCES note_versions(session_id,version) ON DELETE CASCADE
);
CREATE INDEX knowledge_chunks_pending ON knowledge_chunks(model_fingerprint, rowid) WHERE vector IS NULL AND embedding_failed = 0;
CREATE INDEX knowledge_chunks_filters ON knowledge_chunks(client_id, kind, encounter_date);
CREATE INDEX knowledge_chunks_date ON knowledge_chunks(encounter_date DESC, id);
CREATE INDEX knowledge_chunks_homework ON knowledge_chunks(is_homework, encounter_date DESC) WHERE is_homework = 1;
CREATE VIRTUAL TABLE knowledge_fts USING fts5(
  text,
  content='knowledge_chunks',
  content_rowid='rowid',
  tokenize='porter unicode61 remove_diacritics 2'
);
CREATE TRIGGER knowledge_fts_insert AFTER INSERT ON knowledge_chunks
BEGIN
  INSERT INTO knowledge_fts(rowid, text) VALUES (new.rowid, new.text);
END;
CREATE TRIGGER knowledge_fts_delete AFTER DELETE ON knowledge_chunks
BEGIN
  INSERT INTO knowledge_fts(knowledge_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
END;
CREATE TRIGGER knowledge_fts_update AFTER UPDATE OF text ON knowledge_chunks WHEN old.text IS NOT new.text
BEGIN
  INSERT INTO knowledge_fts(knowledge_fts, rowid, text) VALUES ('delete', old.rowid, old.text);
  INSERT INTO knowledge_fts(rowid, text) VALUES (new.rowid, new.text);
END;
)sql";

// Holds one row for each waiting session, however often it changes. The generation lets a reader
// remove only the state it has seen: if it read generation 3 and a change made it 4 meanwhile, a
// delete for generation 3 matches nothing and the session stays queued. Once a row is gone, the
// next change starts again at 1. Each change also renews queued_at, in whole seconds, so a session
// under steady editing moves behind those left alone.
constexpr std::string_view kQueueTable = R"sql(
CREATE TABLE knowledge_dirty_sessions (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  generation INTEGER NOT NULL DEFAULT 1 CHECK (generation >= 1),
  queued_at INTEGER NOT NULL
);
)sql";

// Any change of a draft or a finalised version queues its session, when the session exists.
// Names follow one pattern: table, then the operation (upper case for insert and update).
constexpr std::string_view kSummaryTriggers = R"sql(
CREATE TRIGGER knowledge_dirty_session_summaries_INSERT AFTER INSERT ON session_summaries
WHEN EXISTS(SELECT 1 FROM sessions WHERE id = NEW.session_id)
BEGIN
  INSERT INTO knowledge_dirty_sessions(session_id, queued_at) VALUES (NEW.session_id, unixepoch())
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
CREATE TRIGGER knowledge_dirty_session_summaries_UPDATE AFTER UPDATE ON session_summaries
WHEN EXISTS(SELECT 1 FROM sessions WHERE id = NEW.session_id)
BEGIN
  INSERT INTO knowledge_dirty_sessions(session_id, queued_at) VALUES (NEW.session_id, unixepoch())
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
CREATE TRIGGER knowledge_dirty_session_summaries_delete AFTER DELETE ON session_summaries
WHEN EXISTS(SELECT 1 FROM sessions WHERE id = OLD.session_id)
BEGIN
  INSERT INTO knowledge_dirty_sessions(session_id, queued_at) VALUES (OLD.session_id, unixepoch())
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
)sql";

// The first change inserts a row with the default generation 1, and a second before the queue is
// emptied turns it into 2 instead of adding a row. The EXISTS guard matters above all on delete:
// when a version goes after its session's row has gone, a queue row would refer to no session and
// break the queue's foreign key.
constexpr std::string_view kNoteVersionTriggers = R"sql(
CREATE TRIGGER knowledge_dirty_note_versions_INSERT AFTER INSERT ON note_versions
WHEN EXISTS(SELECT 1 FROM sessions WHERE id = NEW.session_id)
BEGIN
  INSERT INTO knowledge_dirty_sessions(session_id, queued_at) VALUES (NEW.session_id, unixepoch())
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
CREATE TRIGGER knowledge_dirty_note_versions_UPDATE AFTER UPDATE ON note_versions
WHEN EXISTS(SELECT 1 FROM sessions WHERE id = NEW.session_id)
BEGIN
  INSERT INTO knowledge_dirty_sessions(session_id, queued_at) VALUES (NEW.session_id, unixepoch())
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
CREATE TRIGGER knowledge_dirty_note_versions_delete AFTER DELETE ON note_versions
WHEN EXISTS(SELECT 1 FROM sessions WHERE id = OLD.session_id)
BEGIN
  INSERT INTO knowledge_dirty_sessions(session_id, queued_at) VALUES (OLD.session_id, unixepoch())
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
END;
)sql";

// Only a change of what the index holds queues a session; its revision alone does not.
constexpr std::string_view kQueueTriggers = R"sql(
CREATE TRIGGER knowledge_dirty_sessions_insert AFTER INSERT ON sessions
BEGIN
  INSERT INTO knowledge_dirty_sessions(session_id, queued_at) VALUES (NEW.id, unixepoch());
END;
CREATE TRIGGER knowledge_dirty_sessions_update
AFTER UPDATE OF notes, transcript_revision, speaker_revision, session_date, note_version, note_finalised_at,
  archived_at, deleted_at ON sessions
WHEN NEW.notes IS NOT OLD.notes OR NEW.transcript_revision IS NOT OLD.transcript_revision
  OR NEW.speaker_revision IS NOT OLD.speaker_revision OR NEW.session_date IS NOT OLD.session_date
  OR NEW.note_version IS NOT OLD.note_version OR NEW.note_finalised_at IS NOT OLD.note_finalised_at
  OR NEW.archived_at IS NOT OLD.archived_at OR NEW.deleted_at IS NOT OLD.deleted_at
BEGIN
  INSERT INTO knowledge_dirty_sessions(session_id, queued_at) VALUES (NEW.id, unixepoch())
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
  DELETE FROM knowledge_chunks
    WHERE session_id = NEW.id AND (NEW.archived_at IS NOT NULL OR NEW.deleted_at IS NOT NULL);
END;
CREATE TRIGGER knowledge_dirty_clients_update AFTER UPDATE OF archived_at, deleted_at ON clients
WHEN NEW.archived_at IS NOT OLD.archived_at OR NEW.deleted_at IS NOT OLD.deleted_at
BEGIN
  INSERT INTO knowledge_dirty_sessions(session_id, queued_at)
    SELECT id, unixepoch() FROM sessions WHERE client_id = NEW.id
    ON CONFLICT(session_id) DO UPDATE SET generation = generation + 1, queued_at = excluded.queued_at;
  DELETE FROM knowledge_chunks
    WHERE client_id = NEW.id AND (NEW.archived_at IS NOT NULL OR NEW.deleted_at IS NOT NULL);
END;
)sql";

}  // namespace

// Expects sessions, clients, session_summaries and note_versions to exist, since SQLite cannot
// create a trigger on a missing table. The statements have no IF NOT EXISTS, so a second run on
// the same database fails. No transaction is opened here, so undoing the earlier steps after a
// failure is up to the caller.
Status initialize(Connection& connection) {
  // The checks in this batch tie three columns together: a vector and its indexed_at are set or
  // cleared as a pair, and a chunk marked embedding_failed has no vector, so an update must change
  // them together. knowledge_fts keeps no text of its own but refers to knowledge_chunks, so its
  // triggers must pass the exact old text with 'delete'; otherwise stale words would stay in the
  // index. A SQLite built without FTS5 fails here too.
  if (connection.exec(kChunkTables) != SQLITE_OK) {
    return domain::fail(domain::WorkspaceStorageError::SearchStorage);
  }
  TRY_VOID(connection.exec_or_error(kQueueTable));
  TRY_VOID(connection.exec_or_error(kSummaryTriggers));
  TRY_VOID(connection.exec_or_error(kNoteVersionTriggers));
  // These triggers compare with IS NOT, which also notices a change to or from NULL, as when
  // archived_at is first set. Archiving or deleting a session or client removes its chunks in the
  // same statement, without waiting for the queue, and still queues the sessions concerned. The
  // insert trigger needs no conflict clause, because a new session cannot have a queue row yet. In
  // the client trigger, the WHERE before ON CONFLICT is also needed by SQLite's parser, which
  // could otherwise take ON for a join condition.
  return connection.exec_or_error(kQueueTriggers);
}

}  // namespace talvorin::vault::knowledge::sources
