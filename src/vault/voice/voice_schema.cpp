// The voice tables: one profile per subject (the clinician, or a client with consent), its
// samples, and the per-session speaker decisions. The numbers are those the profile checks use.
#include <string>

#include "vault/voice/voice_schema.hpp"

namespace talvorin::vault::voice {
namespace {

// For a blob, SQLite's length() counts bytes, so the column check accepts exactly this size and
// refuses a vector of any other length.
constexpr int kVectorBytes = 768;  // 192 single-precision values
// Clips are numbered 0 and 1, in line with the two samples an enrollment save requires.
constexpr int kHighestClip = 1;
// Both length bounds are inclusive and apply to end minus start. A sample from 16000 to 48000 is
// 32000 long and passes; ending at 47999 it is 31999 and is refused.
constexpr int kShortestSample = 32000;  // 2 s at 16 kHz
constexpr int kLongestSample = 160000;  // 10 s at 16 kHz
// The trigger counts the rows already stored before an insert: with 5 present a sixth is accepted,
// with 6 present the insert aborts. The client status reader in settings.cpp carries the same
// limit as a literal.
constexpr int kProfileCapacity = 6;

// Builds the whole script as one string, with the constants above spliced in as decimal text.
// Deleting a client removes that client's profile, its samples and the decisions naming the
// client; deleting a session removes its decisions and the samples learned from it. Deleting only
// a profile keeps the decisions and clears their profile reference. SQLite carries out these
// actions only on connections with foreign keys enabled.
std::string voice_ddl() {
  const auto n = [](int value) { return std::to_string(value); };
  // A CHECK passes when its result is NULL, so the single-column checks let optional columns stay
  // empty, and the paired checks say when they may: a client profile needs both client and consent
  // sequence, a therapist's has neither. SQLite treats NULLs in a unique index as distinct, so
  // COALESCE is what limits the therapist to one profile. Decisions are keyed by generation as
  // well, so a new transcription adds rows beside the older ones.
  return "CREATE TABLE voice_profiles (\n"
         "  id TEXT PRIMARY KEY CHECK (length(id)=36),\n"
         "  subject TEXT NOT NULL CHECK (subject IN('therapist','client')),\n"
         "  client_id TEXT REFERENCES clients(id) ON DELETE CASCADE,\n"
         "  consent_sequence INTEGER CHECK (consent_sequence>0),\n"
         "  fingerprint TEXT NOT NULL CHECK (length(fingerprint)=64 AND fingerprint NOT GLOB '*[^0-9a-f]*'),\n"
         "  status TEXT NOT NULL CHECK (status IN('provisional','active','revoked')),\n"
         "  revision INTEGER NOT NULL CHECK (revision>=1),\n"
         "  created_at INTEGER NOT NULL CHECK (created_at>=0),\n"
         "  updated_at INTEGER NOT NULL CHECK (updated_at>=created_at),\n"
         "  CHECK ((subject='client')=(client_id IS NOT NULL)),\n"
         "  CHECK ((subject='client')=(consent_sequence IS NOT NULL))\n"
         ");\n"
         "CREATE UNIQUE INDEX voice_subject ON voice_profiles(subject, COALESCE(client_id,''));\n"
         "CREATE TABLE voice_samples (\n"
         "  id TEXT PRIMARY KEY CHECK (length(id)=36),\n"
         "  profile_id TEXT NOT NULL REFERENCES voice_profiles(id) ON DELETE CASCADE,\n"
         "  vector BLOB NOT NULL CHECK (length(vector)=" +
         n(kVectorBytes) +
         "),\n"
         "  origin TEXT NOT NULL CHECK (origin IN('enrollment','confirmed_session')),\n"
         "  clip INTEGER CHECK (clip BETWEEN 0 AND " +
         n(kHighestClip) +
         "),\n"
         "  source_session_id TEXT REFERENCES sessions(id) ON DELETE CASCADE,\n"
         "  source_generation INTEGER CHECK (source_generation>=0),\n"
         "  source_speaker_revision INTEGER CHECK (source_speaker_revision>=0),\n"
         "  source_track TEXT CHECK (length(source_track) BETWEEN 1 AND 256),\n"
         "  start_sample INTEGER NOT NULL CHECK (start_sample>=0),\n"
         "  end_sample INTEGER NOT NULL CHECK (end_sample>start_sample AND end_sample-start_sample BETWEEN " +
         n(kShortestSample) + " AND " + n(kLongestSample) +
         "),\n"
         "  voiced_samples INTEGER NOT NULL CHECK (voiced_samples BETWEEN 1 AND end_sample-start_sample),\n"
         "  rms_dbfs REAL NOT NULL CHECK (rms_dbfs BETWEEN -160 AND 0),\n"
         "  clipped_samples INTEGER NOT NULL CHECK (clipped_samples BETWEEN 0 AND end_sample-start_sample),\n"
         "  speakers INTEGER NOT NULL CHECK (speakers=1),\n"
         "  created_at INTEGER NOT NULL CHECK (created_at>=0),\n"
         "  CHECK ((origin='enrollment')=(clip IS NOT NULL)),\n"
         "  CHECK ((origin='confirmed_session')=(source_session_id IS NOT NULL)),\n"
         "  CHECK ((source_generation IS NULL)=(source_session_id IS NULL)),\n"
         "  CHECK ((source_speaker_revision IS NULL)=(source_session_id IS NULL)),\n"
         "  CHECK ((source_track IS NULL)=(source_session_id IS NULL))\n"
         ");\n"
         "CREATE INDEX voice_samples_profile ON voice_samples(profile_id);\n"
         "CREATE TRIGGER voice_samples_capacity BEFORE INSERT ON voice_samples\n"
         "WHEN (SELECT COUNT(*) FROM voice_samples WHERE profile_id=NEW.profile_id)>=" +
         n(kProfileCapacity) +
         "\n"
         "BEGIN\n"
         "  SELECT RAISE(ABORT,'Voice profile sample capacity reached');\n"
         "END;\n"
         "CREATE TABLE session_speaker_decisions (\n"
         "  session_id TEXT NOT NULL REFERENCES sessions(id) ON DELETE CASCADE,\n"
         "  generation INTEGER NOT NULL CHECK (generation>=0),\n"
         "  track TEXT NOT NULL CHECK (length(track) BETWEEN 1 AND 256),\n"
         "  person TEXT NOT NULL CHECK (person IN('unknown','therapist','client')),\n"
         "  client_id TEXT REFERENCES clients(id) ON DELETE CASCADE,\n"
         "  method TEXT NOT NULL CHECK (method IN('unknown','suggested','automatic','confirmed','manual')),\n"
         "  score REAL CHECK (score BETWEEN -1 AND 1),\n"
         "  margin REAL CHECK (margin BETWEEN 0 AND 2),\n"
         "  profile_id TEXT REFERENCES voice_profiles(id) ON DELETE SET NULL,\n"
         "  profile_revision INTEGER CHECK (profile_revision>=1),\n"
         "  policy_version INTEGER CHECK (policy_version>=1),\n"
         "  updated_at INTEGER NOT NULL CHECK (updated_at>=0),\n"
         "  PRIMARY KEY (session_id, generation, track),\n"
         "  CHECK ((person='client')=(client_id IS NOT NULL))\n"
         ");\n";
}

}  // namespace

// For a database without these tables: the statements have no IF NOT EXISTS, so a second run fails
// and is reported as a database failure. No transaction is opened here, so undoing a script that
// fails halfway depends on the caller's.
Status initialize(Connection& connection) {
  if (connection.exec(voice_ddl()) != SQLITE_OK) return std::unexpected(WorkspaceError::from_database_failure());
  return {};
}

}  // namespace talvorin::vault::voice
