/*
 * Rebuilds a session's transcript from its tables by running separate queries on one connection
 * and joining their results into a domain record. The provenance query comes first and doubles as
 * the existence check, so a session without a transcript fails before its lines are read.
 * Corrections are laid over the recognised lines at read time, leaving the originals available
 * beside them. A value that cannot be read or parsed fails the whole read instead of being
 * skipped. The turn and channel queries stand apart from this path and give an empty result when
 * there is no transcript.
 */
#include "vault/sessions/transcript_read.hpp"

#include <cmath>

#include "core/base/try.hpp"
#include "domain/identifier.hpp"
#include "domain/errors/transcript_error.hpp"
#include "vault/row/row_read.hpp"
#include "vault/row/sql_values.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::sessions {
namespace ds = domain::session;
namespace da = domain::transcript::attribution;
namespace {

// Returns the provenance and, through `revision`, the session's transcript_revision, which line
// corrections raise; the transcripts table's own revision column is not used. The inner join makes
// a missing or soft-deleted transcript or session end in the same error.
Result<ds::TranscriptProvenance> read_provenance(Connection& db, std::string_view session_id, std::int64_t& revision) {
  auto stmt = TRY(db.prepare_or_error(
      "SELECT t.origin, t.speech_engine_version, t.asr_model_id, t.asr_revision, t.diarizer_model_id, "
      "t.diarizer_revision, t.compute_units, t.attribution_policy_version, t.created_at, s.transcript_revision AS "
      "revision "
      "FROM transcripts t JOIN sessions s ON s.id = t.session_id "
      "WHERE t.session_id = ?1 AND t.deleted_at IS NULL AND s.deleted_at IS NULL"));
  stmt.bind(1, session_id);
  if (!TRY(stmt.next_row())) return std::unexpected(transcript_not_generated());
  ds::TranscriptProvenance out;
  out.origin = TRY(ds::parse_stored_origin(TRY(row::text(stmt, 0))));
  out.speech_engine_version = TRY(row::text(stmt, 1));
  out.asr_model_id = TRY(row::text(stmt, 2));
  out.asr_revision = TRY(row::text(stmt, 3));
  out.diarizer_model_id = TRY(row::text(stmt, 4));
  out.diarizer_revision = TRY(row::text(stmt, 5));
  out.compute_units = TRY(row::text(stmt, 6));
  out.attribution_policy_version = TRY(row::unsigned32(stmt, 7));
  out.created_at = TRY(row::text(stmt, 8));
  revision = TRY(row::integer(stmt, 9));
  return out;
}

// Reads columns by position, so the order must match the SELECT in read_lines. The original
// speaker and text are kept next to the effective ones, and the two corrected flags are set
// independently.
Result<ds::TranscriptLineRecord> read_line(const Statement& stmt) {
  ds::TranscriptLineRecord line;
  line.id = TRY(row::text(stmt, 0));
  line.start_seconds = TRY(row::sql::real(stmt, 1));
  line.end_seconds = TRY(row::sql::real(stmt, 2));
  line.original_speaker = TRY(row::text(stmt, 3));
  line.original_text = TRY(row::text(stmt, 4));
  const auto corrected_speaker = TRY(row::optional_text(stmt, 5));
  const auto corrected_text = TRY(row::optional_text(stmt, 6));
  line.time = ds::clock_text(line.start_seconds);
  line.speaker_corrected = corrected_speaker.has_value();
  line.text_corrected = corrected_text.has_value();
  // The correction wins where there is one. With original speaker S1 and a corrected S2 but no
  // corrected text, the line shows S2 with its recognised wording and keeps its vocabulary marks.
  line.speaker = corrected_speaker.value_or(line.original_speaker);
  line.text = corrected_text.value_or(line.original_text);
  // Stored marks describe the recognised wording; a corrected text has none.
  if (!line.text_corrected) line.vocabulary_marks = TRY(ds::parse_stored_marks(TRY(row::text(stmt, 7)), line.text));
  return line;
}

Result<std::vector<ds::TranscriptLineRecord>> read_lines(Connection& db, std::string_view session_id) {
  // The deleted_at test on corrections belongs in the join condition. In the WHERE clause it would
  // drop a line whose correction is soft-deleted, where here that line appears with its recognised
  // values.
  auto stmt = TRY(db.prepare_or_error(
      "SELECT l.line_id, l.start_sec, l.end_sec, l.speaker_id AS original_speaker, l.text AS original_text, "
      "c.speaker_id AS corrected_speaker, c.text AS corrected_text, l.vocabulary_marks "
      "FROM transcript_lines l LEFT JOIN transcript_corrections c "
      "ON c.session_id = l.session_id AND c.line_id = l.line_id AND c.deleted_at IS NULL "
      "WHERE l.session_id = ?1 ORDER BY l.ordinal ASC"));
  stmt.bind(1, session_id);
  std::vector<ds::TranscriptLineRecord> lines;
  while (TRY(stmt.next_row())) lines.push_back(TRY(read_line(stmt)));
  return lines;
}

Result<std::vector<ds::TranscriptVocabularyReplacement>> read_replacements(Connection& db,
                                                                           std::string_view session_id) {
  // Only words with a vocabulary_original are replacements. The table's CHECK constraints
  // guarantee that such a word also has a term and a source, so the later reads can require both.
  auto stmt = TRY(db.prepare_or_error(
      "SELECT w.word_index, w.word, w.start_sec, w.end_sec, w.vocabulary_original, w.vocabulary_term, "
      "w.vocabulary_source "
      "FROM transcript_words w JOIN transcripts t ON t.id = w.transcript_id "
      "WHERE t.session_id = ?1 AND t.deleted_at IS NULL AND w.vocabulary_original IS NOT NULL ORDER BY w.word_index"));
  stmt.bind(1, session_id);
  std::vector<ds::TranscriptVocabularyReplacement> out;
  while (TRY(stmt.next_row())) {
    ds::TranscriptVocabularyReplacement replacement;
    const auto index = TRY(row::integer(stmt, 0));
    // The index is checked before the cast because a negative value would wrap: -1 would become
    // 18446744073709551615.
    if (index < 0) return std::unexpected(WorkspaceError::from_database_failure());
    replacement.word_index = static_cast<std::uint64_t>(index);
    replacement.replacement = TRY(row::text(stmt, 1));
    replacement.start_seconds = TRY(row::sql::real(stmt, 2));
    replacement.end_seconds = TRY(row::sql::real(stmt, 3));
    replacement.original = TRY(row::text(stmt, 4));
    replacement.term = TRY(row::text(stmt, 5));
    replacement.source = TRY(read_vocabulary_source(stmt, 6));
    out.push_back(std::move(replacement));
  }
  return out;
}

// Shared by turns and the channel map so that both use the same 32-bit channel number.
Result<std::uint32_t> read_channel(const Statement& stmt, int col) { return row::unsigned32(stmt, col); }

}  // namespace

WorkspaceError transcript_not_generated() { return domain::to_workspace_error(domain::TranscriptError::NotGenerated); }

Result<domain::vocabulary::VocabularyReplacementSource> read_vocabulary_source(const Statement& stmt, int col) {
  // A NULL column reads as none, which also differs from the clinician source and fails. The
  // schema still accepts 'builtin', so one such word makes the whole transcript read fail.
  if (TRY(row::optional_text(stmt, col)) != std::optional<std::string>(domain::vocabulary::kClinicianSource)) {
    return std::unexpected(WorkspaceError::from_database_failure());
  }
  return domain::vocabulary::VocabularyReplacementSource::Clinician;
}

// Read provenance before the rest: the line and replacement queries return empty lists for an
// unknown session, so on their own they could not tell a missing transcript from an empty one.
Result<ds::SessionTranscript> query_transcript_inner(Connection& connection, std::string_view session_id) {
  ds::SessionTranscript out;
  out.provenance = TRY(read_provenance(connection, session_id, out.revision));
  out.session_id = std::string(session_id);
  out.lines = TRY(read_lines(connection, session_id));
  out.vocabulary_replacements = TRY(read_replacements(connection, session_id));
  return out;
}

Result<std::vector<da::RawSpeakerTurn>> query_transcript_turns(Connection& connection, std::string_view session_id) {
  // Turns are keyed by transcript id, hence the join to reach them by session. Ordering by
  // turn_index returns them in their stored sequence.
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT d.channel,d.start_sec,d.end_sec FROM transcript_turns d JOIN transcripts t ON t.id=d.transcript_id "
      "WHERE t.session_id=?1 AND t.deleted_at IS NULL ORDER BY d.turn_index"));
  stmt.bind(1, session_id);
  std::vector<da::RawSpeakerTurn> turns;
  while (TRY(stmt.next_row())) {
    turns.push_back(
        da::RawSpeakerTurn{TRY(read_channel(stmt, 0)), TRY(row::sql::real(stmt, 1)), TRY(row::sql::real(stmt, 2))});
  }
  return turns;
}

Result<da::ChannelMap> query_transcript_channels(Connection& connection, std::string_view session_id) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT c.channel, c.speaker_id FROM transcript_channels c JOIN transcripts t ON t.id=c.transcript_id "
      "WHERE t.session_id=?1 AND t.deleted_at IS NULL ORDER BY c.channel"));
  stmt.bind(1, session_id);
  da::ChannelMap channels;
  while (TRY(stmt.next_row())) {
    const auto channel = TRY(read_channel(stmt, 0));
    // The primary key on transcript and channel allows one row per channel, so this assignment
    // does not overwrite an earlier entry.
    channels[channel] = TRY(row::text(stmt, 1));
  }
  return channels;
}

Result<ds::SessionTranscript> get_transcript(Vault& vault, std::string_view session_id) {
  const auto id = TRY(domain::validate_uuid_id(session_id, "Session ID"));
  // All queries run inside one hold of the connection, so the revision returned belongs to the
  // lines returned with it.
  return vault.with_connection([&](Connection& db) { return query_transcript_inner(db, id); });
}

}  // namespace talvorin::vault::sessions
