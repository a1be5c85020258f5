// The writing-style learning tables: the one settings row, the reviews of finalised notes
// with what they observed, the preferences and the coverage reviews.
#include "vault/notes/notes_schema.hpp"

namespace talvorin::vault::notes::learning {
namespace {

// Deleting a note version removes its review, and with it the trait and term observations, through
// the cascades. The trigger blocks UPDATE only, so those deletes still work, and a writer has to
// insert a review complete with its receipts. Preferences have no link to a session and so outlive
// the notes behind them. Their UNIQUE key leaves out state: a pending, accepted or dismissed rule
// shares one row per format and section, and a decision has to update that row. The rule and trait
// lists must agree with the strings as_str writes, or inserts fail.
constexpr std::string_view kLearningBatch = R"sql(
CREATE TABLE learning_settings (
  id INTEGER PRIMARY KEY CHECK (id=1) REFERENCES workspace_settings(id) ON DELETE CASCADE,
  learn_from_edits INTEGER NOT NULL DEFAULT 1 CHECK (learn_from_edits IN (0,1)),
  use_learned INTEGER NOT NULL DEFAULT 1 CHECK (use_learned IN (0,1)),
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision>=1),
  revocation_revision INTEGER NOT NULL DEFAULT 1 CHECK (revocation_revision>=1),
  collection_epoch INTEGER NOT NULL DEFAULT 1 CHECK (collection_epoch>=1)
);
INSERT INTO learning_settings(id) VALUES (1);
CREATE TABLE learning_reviews (
  session_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  format_id TEXT NOT NULL,
  generation INTEGER NOT NULL CHECK (generation>=1),
  source_kind TEXT NOT NULL CHECK (source_kind IN ('transcript','clinician_recap')),
  source_revision INTEGER NOT NULL CHECK (source_revision>=0),
  speaker_revision INTEGER NOT NULL CHECK (speaker_revision>=0),
  collection_epoch INTEGER NOT NULL CHECK (collection_epoch>=1),
  coverage_receipts TEXT NOT NULL CHECK (json_valid(coverage_receipts)),
  PRIMARY KEY (session_id, version),
  FOREIGN KEY (session_id, version) REFERENCES note_versions(session_id, version) ON DELETE CASCADE
);
CREATE TRIGGER learning_reviews_immutable BEFORE UPDATE ON learning_reviews
BEGIN
  SELECT RAISE(ABORT, 'Finalised learning reviews are immutable');
END;
CREATE TABLE learning_observations (
  session_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  section_key TEXT NOT NULL,
  trait TEXT NOT NULL CHECK (trait IN ('presentation','sentenceLength','actionOwner')),
  rule TEXT CHECK (rule IN ('prose','bullets','numbered','shortSentences','balancedSentences','longSentences','nameActionOwner')),
  PRIMARY KEY (session_id, version, section_key, trait),
  FOREIGN KEY (session_id, version) REFERENCES learning_reviews(session_id, version) ON DELETE CASCADE
);
CREATE TABLE learning_preferences (
  id TEXT PRIMARY KEY CHECK (length(id)=36),
  format_id TEXT NOT NULL,
  section_key TEXT NOT NULL,
  section_hash TEXT NOT NULL CHECK (length(section_hash)=64),
  rule TEXT NOT NULL CHECK (rule IN ('prose','bullets','numbered','shortSentences','balancedSentences','longSentences','nameActionOwner')),
  state TEXT NOT NULL CHECK (state IN ('pending','accepted','dismissed')),
  revision INTEGER NOT NULL DEFAULT 1 CHECK (revision>=1),
  UNIQUE (format_id, section_key, rule)
);
CREATE TABLE learning_term_observations (
  session_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  pair_key TEXT NOT NULL CHECK (length(pair_key)=64),
  preferred TEXT NOT NULL CHECK (length(preferred) BETWEEN 2 AND 128),
  unwanted TEXT NOT NULL CHECK (length(unwanted) BETWEEN 2 AND 128),
  PRIMARY KEY (session_id, version, pair_key),
  FOREIGN KEY (session_id, version) REFERENCES learning_reviews(session_id, version) ON DELETE CASCADE
);
CREATE TABLE learning_coverage_reviews (
  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,
  section_key TEXT NOT NULL,
  generation INTEGER NOT NULL CHECK (generation>=1),
  source_kind TEXT NOT NULL CHECK (source_kind IN ('transcript','clinician_recap')),
  source_revision INTEGER NOT NULL CHECK (source_revision>=0),
  speaker_revision INTEGER NOT NULL CHECK (speaker_revision>=0),
  passage_sha256 TEXT NOT NULL CHECK (length(passage_sha256)=64),
  sources TEXT NOT NULL CHECK (json_valid(sources)),
  PRIMARY KEY (session_id, section_key)
);
CREATE INDEX learning_scope ON learning_reviews(format_id, collection_epoch);
CREATE INDEX learning_term_pair ON learning_term_observations(pair_key);
)sql";

}  // namespace

// Meant for a database without these tables: no CREATE has IF NOT EXISTS, so a second run fails at
// learning_settings. With foreign keys enforced, workspace_settings must already hold the row with
// id 1, because the batch inserts the settings row that references it. That row starts with both
// switches on and with all three counters at 1. The batch has no BEGIN or COMMIT of its own, so
// undoing a half-finished run depends on a transaction opened by the caller.
Status initialize(Connection& connection) { return connection.exec_or_error(kLearningBatch); }

}  // namespace talvorin::vault::notes::learning
