// The knowledge-source queue: sessions whose knowledge chunks are out of date, queued by
// triggers on the clinical tables and emptied by the knowledge service.
#include "base/try.hpp"
#include "vault/store_schemas.hpp"

namespace talvorin::vault::knowledge_sources {
namespace {

// session_id is the primary key, so a session waits here at most once and later changes raise its
// generation instead of adding rows. A new session starts at generation 1, and two edits before
// the row is removed bring it to 3, so a generation read earlier shows whether the session has
// changed since.
constexpr std::string_view kQueueTable = R"sql(
CREATE TABLE knowledge_dirty_sessions (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  generation INTEGER NOT NULL DEFAULT 1 CHECK (generation >= 1),
  queued_at INTEGER NOT NULL
);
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

// Both scripts use plain CREATE, so a second run on the same database fails.
Status initialize(Connection& connection) {
  TRY_VOID(connection.exec_or_error(kQueueTable));
  // SQLite needs the table a trigger is attached to when the trigger is created, so sessions and
  // clients must already exist. The WHEN clauses compare with IS NOT, which treats NULL as an
  // ordinary value: archived_at going from NULL to a time counts as a change, while writing the
  // same value again queues nothing. Archiving or deleting also removes the chunks within the same
  // statement, without waiting for the queue.
  return connection.exec_or_error(kQueueTriggers);
}

}  // namespace talvorin::vault::knowledge_sources
