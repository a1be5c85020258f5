// The transcript tables: a session's transcript, its words, turns, channels, speakers, lines
// and corrections. Written and read by the session store (transcript_commit.cpp, transcript_read.cpp).
#include "vault/sessions/sessions_schema.hpp"

namespace talvorin::vault::sessions::transcripts {
namespace {

// Words, turns and channels hang off the transcript id, while speakers, lines and corrections hang
// off the session, so deleting a transcript row cascades only to the first group. UNIQUE on
// session_id allows one transcript row per session, and a soft-deleted row still occupies that
// place. The paired CHECKs on words make original, term and source all present or all absent: an
// original without a source is refused. Corrections have no foreign key to lines, so removing a
// line leaves its correction behind.
constexpr std::string_view kTranscriptTables = R"sql(
CREATE TABLE transcripts (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL UNIQUE REFERENCES sessions(id) ON DELETE CASCADE,
  origin TEXT NOT NULL CHECK (origin IN ('live', 'full')),
  speech_engine_version TEXT NOT NULL,
  asr_model_id TEXT NOT NULL,
  asr_revision TEXT NOT NULL,
  diarizer_model_id TEXT NOT NULL,
  diarizer_revision TEXT NOT NULL,
  compute_units TEXT NOT NULL,
  attribution_policy_version INTEGER NOT NULL,
  builtin_vocabulary TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE TABLE transcript_words (
  transcript_id TEXT NOT NULL REFERENCES transcripts(id) ON DELETE CASCADE,
  word_index INTEGER NOT NULL,
  word TEXT NOT NULL,
  start_sec REAL NOT NULL,
  end_sec REAL NOT NULL,
  confidence REAL,
  vocabulary_original TEXT,
  vocabulary_term TEXT,
  vocabulary_source TEXT CHECK (vocabulary_source IN ('clinician','builtin')),
  CHECK ((vocabulary_original IS NULL) = (vocabulary_source IS NULL)),
  CHECK ((vocabulary_original IS NULL) = (vocabulary_term IS NULL)),
  PRIMARY KEY (transcript_id, word_index)
);
CREATE TABLE transcript_turns (
  transcript_id TEXT NOT NULL REFERENCES transcripts(id) ON DELETE CASCADE,
  turn_index INTEGER NOT NULL,
  channel INTEGER NOT NULL,
  start_sec REAL NOT NULL,
  end_sec REAL NOT NULL,
  PRIMARY KEY (transcript_id, turn_index)
);
CREATE TABLE transcript_channels (
  transcript_id TEXT NOT NULL REFERENCES transcripts(id) ON DELETE CASCADE,
  channel INTEGER NOT NULL CHECK (channel >= 0),
  speaker_id TEXT NOT NULL,
  PRIMARY KEY (transcript_id, channel)
);
CREATE TABLE session_speakers (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  speaker_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  name TEXT NOT NULL,
  role TEXT NOT NULL,
  color INTEGER,
  revision INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  PRIMARY KEY (session_id, speaker_id)
);
CREATE TABLE transcript_lines (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  line_id TEXT NOT NULL,
  ordinal INTEGER NOT NULL,
  start_sec REAL NOT NULL,
  end_sec REAL NOT NULL,
  speaker_id TEXT NOT NULL,
  text TEXT NOT NULL,
  vocabulary_marks TEXT NOT NULL CHECK (json_valid(vocabulary_marks)),
  PRIMARY KEY (session_id, line_id)
);
CREATE TABLE transcript_corrections (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  line_id TEXT NOT NULL,
  speaker_id TEXT,
  text TEXT,
  revision INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL,
  deleted_at TEXT,
  PRIMARY KEY (session_id, line_id)
);
)sql";

}  // namespace

// Runs the whole script in one call. The statements have no IF NOT EXISTS, so running it on a
// database that already has these tables fails. SQLite accepts the references to sessions before
// that table exists, but needs it once rows are written, and it enforces the cascades only on
// connections with foreign keys enabled.
Status initialize(Connection& connection) { return connection.exec_or_error(kTranscriptTables); }

}  // namespace talvorin::vault::sessions::transcripts
