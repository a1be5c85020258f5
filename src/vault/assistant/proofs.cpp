/*
 * Builds the proof shown for one citation of a saved assistant message. check_saved first matches
 * the request, citation, source version and saved evidence using the message alone; only then is
 * the vault opened for consent and the current session. proof_header fills the common fields, and
 * a transcript citation goes on to populate_transcript_proof for speaker, times, audio and
 * neighbouring lines. The quoted text comes from the evidence saved with the message, while the
 * session's present state only adds to it or marks it as changed.
 */
#include "vault/assistant/proofs.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/base/try.hpp"
#include "domain/errors/assistant_error.hpp"
#include "domain/json_input.hpp"
#include "vault/consent/consent.hpp"
#include "vault/recording/media.hpp"
#include "vault/row/row_read.hpp"
#include "vault/sessions/sessions.hpp"

namespace talvorin::vault::assistant {
namespace {

namespace da = domain::assistant;
using domain::consent::ConsentScope;

constexpr double kStartTolerance = 0.001;

struct SavedExcerpt {
  std::string words;
  std::string speaker;
};

// "Verbatim transcript excerpt: " and a JSON object whose `words` is a string.
std::optional<SavedExcerpt> saved_excerpt(std::string_view saved) {
  if (saved.size() < kTranscriptExcerptPrefix.size() || !saved.starts_with(kTranscriptExcerptPrefix)) {
    return std::nullopt;
  }
  // What follows the prefix must be a JSON object with a string `words`. A missing or malformed
  // speaker is tolerated and leaves the unassigned label in place.
  const auto value = domain::parse_text(saved.substr(kTranscriptExcerptPrefix.size()));
  if (!value || !value->is_object()) return std::nullopt;
  const auto words = value->find("words");
  if (words == value->end() || !words->is_string()) return std::nullopt;
  SavedExcerpt excerpt{words->get<std::string>(), std::string(da::kUnassignedSpeaker)};
  const auto speaker = value->find("speaker");
  if (speaker != value->end() && speaker->is_object()) {
    const auto name = speaker->find("name");
    if (name != speaker->end() && name->is_string()) excerpt.speaker = name->get<std::string>();
  }
  return excerpt;
}

// The finite tests reject NaN and infinity. The end must lie strictly after the start, so a line
// of zero length has no usable times.
bool usable_times(double start, double end) {
  return std::isfinite(start) && std::isfinite(end) && start >= 0 && end > start;
}

// Signed overflow is undefined in C++, so the room left is tested before adding. With the largest
// int64 as value and delta 1 the result stays at the largest int64.
std::int64_t saturating_add(std::int64_t value, std::int64_t delta) {
  if (delta > 0 && value > std::numeric_limits<std::int64_t>::max() - delta)
    return std::numeric_limits<std::int64_t>::max();
  if (delta < 0 && value < std::numeric_limits<std::int64_t>::min() - delta)
    return std::numeric_limits<std::int64_t>::min();
  return value + delta;
}

// SQLite may hand back a whole number as an integer, so both numeric types are accepted. NULL or
// text is refused, because sqlite3_column_double would quietly turn NULL into 0.0.
Result<double> real_column(const Statement& row, int col) {
  if (row.type(col) != SQLITE_FLOAT && row.type(col) != SQLITE_INTEGER) {
    return std::unexpected(WorkspaceError::from_database_failure());
  }
  return sqlite3_column_double(row.handle(), col);
}

// Missing recording consent means "no audio", not a failed proof; any other consent error is
// passed on.
Result<bool> playable(Connection& connection, const domain::session::SessionRecord& session) {
  auto consent = consent::runtime::require_scope_for_id(connection, session.id, ConsentScope::Recording);
  if (!consent) {
    if (consent.error().code() == WorkspaceErrorCode::ConsentRequired) return false;
    return std::unexpected(consent.error());
  }
  if (session.capture_mode == domain::session::CaptureMode::NotesOnly) return false;
  return recording::media::has_playback_media(connection, session.id);
}

// Steps without the vault: the ids match, the citation, its source version and its saved
// evidence exist, and the evidence still has the identity the citation recorded.
struct CheckedCitation {
  // Both pointers refer into the message given to check_saved, so that message must outlive this
  // struct; saved_text is a copy of its own.
  const da::AssistantCitation* citation = nullptr;
  const da::AssistantSourceVersion* version = nullptr;
  std::string saved_text;
};

// Follows the chain from the requested source id to the citation, from its session to the source
// version, and from its source id to the evidence. Each broken link gives the same
// proof_unavailable.
Result<CheckedCitation> check_saved(const da::AssistantMessageView& m, const da::AssistantCitationProofInput& request) {
  if (request.chat_id != m.chat_id || request.message_id != m.id) return std::unexpected(proof_unavailable());
  CheckedCitation checked;
  const auto cited = std::ranges::find(m.citations, request.source_id, &da::AssistantCitation::source_id);
  if (cited == m.citations.end()) return std::unexpected(proof_unavailable());
  checked.citation = &*cited;
  const auto version = std::ranges::find(m.sources, cited->session_id, &da::AssistantSourceVersion::session_id);
  if (version == m.sources.end()) return std::unexpected(proof_unavailable());
  checked.version = &*version;
  if (!m.provenance) return std::unexpected(proof_unavailable());
  const auto& evidence = m.provenance->evidence;
  const auto saved = std::ranges::find(evidence, cited->source_id, &da::AssistantEvidence::source_id);
  // The size is tested before hashing, so oversized evidence is not hashed.
  if (saved == evidence.end() || saved->text.size() > kSavedEvidenceLimit) return std::unexpected(proof_unavailable());
  // The hash is recomputed from the citation and the saved text together, so a change to either
  // one that alters the hash stops the proof.
  const std::string identity = TRY(da::evidence_identity_hash(*cited, saved->text));
  if (identity != cited->evidence_hash) return std::unexpected(proof_unavailable());
  checked.saved_text = saved->text;
  return checked;
}

da::AssistantCitationProof proof_header(const domain::session::SessionRecord& session, const da::AssistantCitation& c,
                                        const da::AssistantSourceVersion& version, std::string text) {
  da::AssistantCitationProof proof;
  proof.session_id = session.id;
  proof.session_type = std::string(domain::session::as_str(session.type));
  proof.session_date = session.date;
  proof.part = c.part;
  proof.label = c.label;
  proof.archived = session.archived;
  // Any difference counts: cited at revision 4 and now at 5, the proof is flagged, yet it still
  // carries the saved text.
  proof.changed_since_cited = session.revision != version.revision;
  proof.text = std::move(text);
  if (c.section_key) proof.section_title = c.label;
  proof.section_key = c.section_key;
  proof.note_version = c.note_version;
  proof.line_id = c.line_id;
  return proof;
}

}  // namespace

WorkspaceError proof_unavailable() { return domain::to_workspace_error(domain::AssistantError::ProofUnavailable); }

Result<da::AssistantCitationProof> assistant_citation_proof(Vault& vault, const da::AssistantMessageView& message,
                                                            const da::AssistantCitationProofInput& request) {
  const CheckedCitation checked = TRY(check_saved(message, request));
  return vault.with_connection([&](Connection& db) -> Result<da::AssistantCitationProof> {
    // Consent is required for each transcript source of the message, not just the cited one. If an
    // answer used the transcripts of two sessions, losing consent for one also blocks proofs that
    // cite the other.
    for (const da::AssistantSourceVersion& source : message.sources) {
      if (!source.uses_transcript) continue;
      TRY_VOID(consent::runtime::require_scope_for_id(db, source.session_id, ConsentScope::TranscriptionAndAnalysis));
    }
    const auto session = TRY(sessions::query_single_session(db, checked.citation->session_id));
    da::AssistantCitationProof proof = proof_header(session, *checked.citation, *checked.version, checked.saved_text);
    const std::string_view part = checked.citation->part;
    if (part == "transcript") {
      TRY_VOID(
          populate_transcript_proof(db, session, *checked.citation, checked.saved_text, request.surrounding, proof));
      return proof;
    }
    // These parts need nothing beyond the header and the saved text. A part name not listed here
    // is refused, so a new kind of source has to be added.
    if (part == "note" || part == "notes" || part == "record" || part == "summary") return proof;
    return std::unexpected(proof_unavailable());
  });
}

Status populate_transcript_proof(Connection& connection, const domain::session::SessionRecord& session,
                                 const da::AssistantCitation& citation, std::string_view saved_text, bool surrounding,
                                 da::AssistantCitationProof& proof) {
  // Needed even after the caller's loop, which skips sources not marked uses_transcript.
  TRY_VOID(consent::runtime::require_scope_for_id(connection, session.id, ConsentScope::TranscriptionAndAnalysis));
  const auto excerpt = saved_excerpt(saved_text);
  if (!excerpt) return std::unexpected(proof_unavailable());
  // Replaces the raw evidence set by proof_header, prefix and JSON included, with the spoken words
  // alone.
  proof.text = excerpt->words;
  proof.speaker = excerpt->speaker;
  if (!citation.line_id) return std::unexpected(proof_unavailable());
  auto line = TRY(connection.prepare_or_error(
      "SELECT ordinal,start_sec,end_sec FROM transcript_lines WHERE session_id=?1 AND line_id=?2"));
  line.bind(1, session.id).bind(2, *citation.line_id);
  // The line has since gone from the transcript. The saved excerpt is still returned, marked as
  // changed, without times, audio or neighbours.
  if (!TRY(line.next_row())) {
    proof.changed_since_cited = true;
    return {};
  }
  const std::int64_t ordinal = TRY(row::integer(line, 0));
  const double start = TRY(real_column(line, 1));
  const double end = TRY(real_column(line, 2));
  // Times and audio are given only if the line still starts where it was cited. With 12.5 cited,
  // 12.5004 matches but 12.502 does not, and the proof then keeps its text without them.
  if (usable_times(start, end) && citation.start_seconds &&
      std::fabs(start - *citation.start_seconds) < kStartTolerance) {
    proof.start_seconds = start;
    proof.end_seconds = end;
    proof.has_audio = TRY(playable(connection, session));
  }
  if (!surrounding) return {};
  // The query excludes the cited line itself, so the ordinal alone decides on which side a
  // neighbour goes.
  for (OrderedProofLine& neighbour : TRY(surrounding_lines(connection, session.id, *citation.line_id, ordinal))) {
    (neighbour.ordinal < ordinal ? proof.before : proof.after).push_back(std::move(neighbour.line));
  }
  return {};
}

// A live correction supplies text and speaker ahead of the original line. The CASE yields NULL for
// a deleted or absent correction, and COALESCE then falls back to the line's own value; a deleted
// or unknown speaker becomes 'Unassigned speaker'.
Result<std::vector<OrderedProofLine>> surrounding_lines(Connection& connection, std::string_view session_id,
                                                        std::string_view line_id, std::int64_t ordinal) {
  auto rows = TRY(connection.prepare_or_error(
      "SELECT l.line_id,l.start_sec,l.end_sec,COALESCE(p.name,'Unassigned speaker'),\n"
      "                COALESCE(CASE WHEN c.deleted_at IS NULL THEN c.text END,l.text),l.ordinal\n"
      "         FROM transcript_lines l\n"
      "         LEFT JOIN transcript_corrections c ON c.session_id=l.session_id AND c.line_id=l.line_id\n"
      "         LEFT JOIN session_speakers p ON p.session_id=l.session_id\n"
      "             AND p.speaker_id=COALESCE(CASE WHEN c.deleted_at IS NULL THEN c.speaker_id END,l.speaker_id)\n"
      "             AND p.deleted_at IS NULL\n"
      "         WHERE l.session_id=?1 AND l.ordinal BETWEEN ?2 AND ?3 AND l.line_id<>?4\n"
      "         ORDER BY l.ordinal LIMIT 2"));
  if (sqlite3_bind_parameter_count(rows.handle()) != 4) return std::unexpected(WorkspaceError::from_database_failure());
  // Ordinal 7 asks for 6 to 8. A gap in the numbering is not bridged, so the first or last line
  // has a neighbour on one side only.
  rows.bind(1, session_id).bind(2, saturating_add(ordinal, -1)).bind(3, saturating_add(ordinal, 1)).bind(4, line_id);
  std::vector<OrderedProofLine> lines;
  while (TRY(rows.next_row())) {
    OrderedProofLine out;
    out.line.line_id = TRY(row::text(rows, 0));
    out.line.start_seconds = TRY(real_column(rows, 1));
    out.line.end_seconds = TRY(real_column(rows, 2));
    out.line.speaker = TRY(row::text(rows, 3));
    out.line.text = TRY(row::text(rows, 4));
    out.ordinal = TRY(row::integer(rows, 5));
    const double s = out.line.start_seconds;
    const double e = out.line.end_seconds;
    // One bad neighbour fails the whole proof instead of being left out. Equal start and end are
    // allowed here, unlike in usable_times.
    if (out.line.text.size() > kProofLineTextLimit || !std::isfinite(s) || !std::isfinite(e) || s < 0 || e < s) {
      return std::unexpected(proof_unavailable());
    }
    lines.push_back(std::move(out));
  }
  return lines;
}

}  // namespace talvorin::vault::assistant
