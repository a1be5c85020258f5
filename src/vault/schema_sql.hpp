// The SQL of schema version 28 that the vault core creates itself: the main batch (core,
// transcript, note, mood and assistant tables) and the knowledge batch.
#pragma once

#include <string_view>

namespace talvorin::vault::schema {

// `CHECK (id = 1)` holds the settings to one row. A session has no media exactly when its mode is
// 'notes', and can't be finalised without a `note_version`. `idx_one_recording` indexes the
// constant 1 for undeleted rows in 'Recording', so a second such row fails as a duplicate. The
// client reference index has no `deleted_at` condition: a client that is only marked deleted still
// holds its reference, and "AB1" clashes with "ab1". The trigger stops updates of note versions
// but not deletes, which the cascade from `sessions` needs. SQLite runs the cascades only when
// foreign keys are enabled on the connection.
inline constexpr std::string_view kMainBatch = R"sql(
CREATE TABLE meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE workspace_settings (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  profile_name TEXT NOT NULL,
  profile_role TEXT NOT NULL,
  default_session_type TEXT NOT NULL,
  default_language TEXT NOT NULL,
  default_speakers TEXT NOT NULL,
  default_note_format TEXT NOT NULL DEFAULT 'summary',
  vocabulary_revision INTEGER NOT NULL DEFAULT 0 CHECK (vocabulary_revision >= 0),
  note_terminology_revision INTEGER NOT NULL DEFAULT 0 CHECK (note_terminology_revision >= 0),
  assistant_scope TEXT NOT NULL DEFAULT 'workspace_only' CHECK (assistant_scope IN ('workspace_only', 'workspace_and_general')),
  voice_dictation INTEGER NOT NULL DEFAULT 1 CHECK (voice_dictation IN (0,1)),
  voice_setup_skipped INTEGER NOT NULL DEFAULT 0 CHECK (voice_setup_skipped IN (0,1)),
  client_voice_recognition INTEGER NOT NULL DEFAULT 1 CHECK (client_voice_recognition IN (0,1)),
  show_note_sources INTEGER NOT NULL DEFAULT 0 CHECK (show_note_sources IN (0,1)),
  revision INTEGER NOT NULL DEFAULT 1,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE TABLE clinician_vocabulary (
  id TEXT PRIMARY KEY,
  clinician_id INTEGER NOT NULL REFERENCES workspace_settings(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('speech', 'note_terminology')),
  term TEXT NOT NULL CHECK (length(term) BETWEEN 2 AND 128),
  term_key TEXT NOT NULL,
  language TEXT NOT NULL,
  aliases TEXT NOT NULL,
  source TEXT NOT NULL CHECK (source IN ('manual', 'suggested')),
  state TEXT NOT NULL CHECK (state IN ('pending', 'approved', 'dismissed')),
  revision INTEGER NOT NULL CHECK (revision >= 1),
  updated_at TEXT NOT NULL,
  CHECK (source = 'suggested' OR state != 'pending'),
  UNIQUE (clinician_id, kind, language, term_key)
);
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
CREATE TABLE media_objects (
  id TEXT PRIMARY KEY,
  source_name TEXT NOT NULL,
  byte_len INTEGER NOT NULL,
  chunk_size INTEGER NOT NULL,
  sha256 TEXT NOT NULL,
  duration_seconds INTEGER NOT NULL,
  sample_rate INTEGER NOT NULL,
  channels INTEGER NOT NULL,
  codec TEXT NOT NULL,
  source TEXT NOT NULL DEFAULT 'upload' CHECK (source IN ('upload', 'recording')),
  pcm_frames INTEGER NOT NULL DEFAULT 0,
  encoder_delay_frames INTEGER NOT NULL DEFAULT 0 CHECK(encoder_delay_frames >= 0),
  peaks BLOB NOT NULL DEFAULT X'',
  seek_index BLOB NOT NULL DEFAULT X'',
  revision INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL,
  deleted_at TEXT
);
CREATE TABLE media_chunks (
  media_id TEXT NOT NULL REFERENCES media_objects(id) ON DELETE CASCADE,
  chunk_index INTEGER NOT NULL,
  data BLOB NOT NULL,
  PRIMARY KEY (media_id, chunk_index)
);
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
CREATE TABLE mood_analyses (
  id TEXT PRIMARY KEY,
  session_id TEXT NOT NULL UNIQUE REFERENCES sessions(id) ON DELETE CASCADE,
  speaker_id TEXT NOT NULL,
  transcript_revision INTEGER NOT NULL,
  speaker_revision INTEGER NOT NULL,
  model_id TEXT NOT NULL,
  model_revision TEXT NOT NULL,
  tokenizer_revision TEXT NOT NULL,
  compute_units TEXT NOT NULL,
  policy_version INTEGER NOT NULL,
  generation INTEGER NOT NULL,
  created_at TEXT NOT NULL
);
CREATE TABLE mood_moments (
  analysis_id TEXT NOT NULL REFERENCES mood_analyses(id) ON DELETE CASCADE,
  line_id TEXT NOT NULL,
  start_sec REAL NOT NULL,
  end_sec REAL NOT NULL,
  probabilities BLOB NOT NULL CHECK(length(probabilities) = 112),
  PRIMARY KEY (analysis_id, line_id)
);
CREATE TABLE assistant_chats (
  id TEXT PRIMARY KEY,
  title TEXT NOT NULL,
  prepare_client_id TEXT REFERENCES clients(id) ON DELETE CASCADE,
  prepare_snapshot TEXT CHECK (prepare_snapshot IS NULL OR length(prepare_snapshot)=64),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE TABLE assistant_messages (
  id TEXT PRIMARY KEY,
  chat_id TEXT NOT NULL REFERENCES assistant_chats(id) ON DELETE CASCADE,
  seq INTEGER NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('user', 'assistant')),
  text TEXT NOT NULL,
  tool_calls TEXT CHECK (tool_calls IS NULL OR json_valid(tool_calls)),
  tool_results TEXT CHECK (tool_results IS NULL OR json_valid(tool_results)),
  citations TEXT CHECK (citations IS NULL OR json_valid(citations)),
  attached_context TEXT CHECK (attached_context IS NULL OR json_valid(attached_context)),
  workflow TEXT,
  source_versions TEXT NOT NULL CHECK (json_valid(source_versions)),
  provenance TEXT NOT NULL CHECK (json_valid(provenance)),
  created_at TEXT NOT NULL,
  UNIQUE (chat_id, seq)
);
CREATE TABLE assistant_drafts (
  id TEXT PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('gp_update', 'referral', 'session_summary', 'between_session_sheet')),
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  source_note_version INTEGER NOT NULL CHECK (source_note_version >= 1),
  recipient_name TEXT NOT NULL,
  recipient_organization TEXT NOT NULL,
  recipient_address TEXT NOT NULL,
  document_json TEXT NOT NULL CHECK (json_valid(document_json)),
  provenance TEXT NOT NULL CHECK (json_valid(provenance)),
  citations TEXT NOT NULL CHECK (json_valid(citations)),
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
);
CREATE INDEX assistant_chats_prepare_client_idx ON assistant_chats(prepare_client_id, created_at DESC);
CREATE INDEX assistant_messages_chat_idx ON assistant_messages(chat_id, seq);
CREATE INDEX assistant_drafts_session_idx ON assistant_drafts(session_id);
CREATE TRIGGER note_versions_immutable BEFORE UPDATE ON note_versions
BEGIN
  SELECT RAISE(ABORT, 'Note versions are immutable');
END;
)sql";

// Needs `sessions`, `clients` and `note_versions` from the main batch. A chunk is pending (no
// vector, not failed), indexed (vector and `indexed_at` together) or failed (flag set, no vector).
// `knowledge_fts` keeps no copy of the text, so the triggers must mirror each change. Its 'delete'
// command has to be given the old text, or the old words would stay findable. The update trigger
// runs only when the text differs, so storing a vector leaves the full-text index alone. A chunk
// with a NULL `note_version` isn't held to the `note_versions` key.
inline constexpr std::string_view kKnowledgeBatch = R"sql(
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

// Needs `clients` and `sessions` to exist. AUTOINCREMENT never hands out a `seq` again, even after
// deletes, so a higher `seq` was inserted later; order by it and not by `at`, which the writer
// supplies. Both indexes end in `seq DESC`, which puts the latest decision first: of records 7 and
// 9 for the same session, participant and scope, 9 is met first. Deleting a session only clears
// `session_id` and keeps the record, while deleting the client removes it.
inline constexpr std::string_view kConsentBatch = R"sql(
CREATE TABLE consent_records (
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  id TEXT NOT NULL UNIQUE CHECK (length(id) = 36),
  client_id TEXT NOT NULL REFERENCES clients(id) ON DELETE CASCADE,
  session_id TEXT REFERENCES sessions(id) ON DELETE SET NULL,
  participant TEXT NOT NULL CHECK (length(participant) <= 512),
  participant_key TEXT NOT NULL CHECK (length(participant_key) <= 256),
  scope TEXT NOT NULL,
  decision TEXT NOT NULL,
  at INTEGER NOT NULL CHECK (at >= 0)
);
CREATE INDEX consent_session_current ON consent_records(session_id, participant_key, scope, seq DESC);
CREATE INDEX consent_client_voice ON consent_records(client_id, participant_key, scope, seq DESC);
)sql";

}  // namespace talvorin::vault::schema
