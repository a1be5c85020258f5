// The note tables: note formats, drafted summaries and the finalised note versions, which a
// trigger keeps immutable.
#include "vault/notes/notes_schema.hpp"

namespace talvorin::vault::notes {
namespace {

// session_summaries holds at most one draft per session, and a NULL edited_document means the
// generated one still stands. In note_versions the paired IS NULL checks make the source revision,
// speaker revision and kind all present or all absent; a plain comparison with NULL would let a
// half-filled row through, since SQLite accepts a CHECK that yields NULL. The digest length of 64
// is 32 bytes in hex. The trigger stops updates only, so rows can still go with their session
// through the cascade.
constexpr std::string_view kNoteTables = R"sql(
CREATE TABLE note_formats (
  id TEXT PRIMARY KEY,
  clinician_id INTEGER NOT NULL REFERENCES workspace_settings(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  sections TEXT NOT NULL CHECK (json_valid(sections)),
  length TEXT NOT NULL CHECK (json_valid(length)),
  person_term TEXT NOT NULL CHECK (json_valid(person_term)),
  revision INTEGER NOT NULL CHECK (revision >= 1),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE session_summaries (
  session_id TEXT PRIMARY KEY REFERENCES sessions(id) ON DELETE CASCADE,
  generated_document TEXT NOT NULL,
  generated_json TEXT NOT NULL,
  edited_document TEXT,
  provenance TEXT NOT NULL,
  format_id TEXT NOT NULL,
  format_snapshot TEXT NOT NULL CHECK (json_valid(format_snapshot)),
  source_revision INTEGER NOT NULL CHECK (source_revision >= 0),
  source_kind TEXT NOT NULL CHECK (source_kind IN ('transcript','clinician_recap')),
  speaker_revision INTEGER NOT NULL,
  revision INTEGER NOT NULL,
  generation INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE note_versions (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  version INTEGER NOT NULL CHECK (version >= 1),
  format_snapshot TEXT NOT NULL CHECK (json_valid(format_snapshot)),
  document TEXT NOT NULL CHECK (json_valid(document)),
  sha256 TEXT NOT NULL CHECK (length(sha256) = 64),
  finalised_at TEXT NOT NULL,
  finalised_by TEXT NOT NULL CHECK (json_valid(finalised_by)),
  source_created_at TEXT,
  source_revision INTEGER CHECK (source_revision >= 0),
  source_speaker_revision INTEGER CHECK (source_speaker_revision >= 0),
  source_kind TEXT CHECK (source_kind IN ('transcript','clinician_recap')),
  generation_provenance TEXT CHECK (generation_provenance IS NULL OR (json_valid(generation_provenance) AND source_kind IS NOT NULL)),
  CHECK ((source_revision IS NULL) = (source_speaker_revision IS NULL)),
  CHECK ((source_revision IS NULL) = (source_kind IS NULL)),
  PRIMARY KEY (session_id, version)
);
CREATE TRIGGER note_versions_immutable BEFORE UPDATE ON note_versions
BEGIN
  SELECT RAISE(ABORT, 'Note versions are immutable');
END;
)sql";

}  // namespace

// The tables are created without IF NOT EXISTS, so this must run once on a database that lacks
// them; a second run fails on the first table.
Status initialize(Connection& connection) { return connection.exec_or_error(kNoteTables); }

}  // namespace talvorin::vault::notes
