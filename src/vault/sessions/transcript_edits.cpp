/*
 * Applies manual edits to a stored transcript, with both public functions handing validated input
 * to an apply step inside one audited transaction. Each apply step first refuses a missing or
 * archived session. A line correction is kept as a separate row holding what differs from the
 * committed line, while a speaker update rewrites the whole speaker list and then brings voice
 * samples and track decisions into line with it. The audit head passes by reference from step to
 * step, and a step that fails returns its error at once. The edited result is read back on the
 * same connection, so the caller sees the new revisions.
 */
#include "vault/sessions/transcript_edits.hpp"

#include <limits>
#include <map>
#include <optional>
#include <set>

#include "core/base/try.hpp"
#include "domain/audit/audit.hpp"
#include "domain/errors/session_error.hpp"
#include "domain/errors/transcript_error.hpp"
#include "domain/vocabulary/vocabulary_inputs.hpp"
#include "domain/vocabulary/vocabulary_term.hpp"
#include "vault/audited_write.hpp"
#include "vault/row/row_read.hpp"
#include "vault/row/sql_values.hpp"
#include "vault/run_guards.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_read.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"
#include "vault/vocabulary/vocabulary_propose.hpp"
#include "vault/voice/removal.hpp"
#include "vault/voice/voice_attribution.hpp"

namespace talvorin::vault::sessions {
namespace ds = domain::session;
using domain::audit::AuditEventKind;
using domain::audit::AuditHead;
namespace {

// An absent field means the line still shows its committed speaker or text.
struct CorrectionRow {
  std::optional<std::string> speaker_id;
  std::optional<std::string> text;
  std::int64_t revision = 0;
};

// Not found, archived (refused with `archived`), or present.
Status require_editable_session(Connection& tx, const std::string& session_id, domain::SessionError archived) {
  auto stmt = TRY(tx.prepare_or_error("SELECT archived_at FROM sessions WHERE id = ?1 AND deleted_at IS NULL"));
  stmt.bind(1, session_id);
  // A soft-deleted session yields no row, so it is reported just like an id that was never stored.
  if (!TRY(stmt.next_row())) return domain::fail(domain::SessionError::NoLongerExists);
  if (TRY(row::optional_text(stmt, 0))) return domain::fail(archived);
  return {};
}

// Reads the recognised speaker and text, not the corrected ones. They are the baseline a
// correction is measured against, and a line id unknown to this session fails here before anything
// is written.
Result<std::pair<std::string, std::string>> committed_line(Connection& tx,
                                                           const ds::ValidatedTranscriptCorrection& input) {
  auto stmt =
      TRY(tx.prepare_or_error("SELECT speaker_id, text FROM transcript_lines WHERE session_id = ?1 AND line_id = ?2"));
  stmt.bind(1, input.session_id).bind(2, input.line_id);
  if (!TRY(stmt.next_row())) return domain::fail(domain::TranscriptError::LineMissing);
  return std::pair{TRY(row::text(stmt, 0)), TRY(row::text(stmt, 1))};
}

// The corrections table has no foreign key on speaker_id, so this check is what keeps a correction
// from naming a speaker that is not in the session.
Status require_present_speaker(Connection& tx, const std::string& session_id, const std::string& speaker_id) {
  auto stmt =
      TRY(tx.prepare_or_error("SELECT EXISTS(SELECT 1 FROM session_speakers WHERE session_id = ?1 AND speaker_id = ?2 "
                              "AND deleted_at IS NULL)"));
  stmt.bind(1, session_id).bind(2, speaker_id);
  // SELECT EXISTS gives one row holding 0 or 1, so no row at all means the database failed. An
  // unknown speaker is the 0 handled next.
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
  if (stmt.integer(0) == 0) return domain::fail(domain::TranscriptError::SpeakerNotInSession);
  return {};
}

// A deleted row is read like any other: its revision keeps counting.
Result<std::optional<CorrectionRow>> existing_correction(Connection& tx,
                                                         const ds::ValidatedTranscriptCorrection& input) {
  auto stmt = TRY(tx.prepare_or_error(
      "SELECT speaker_id, text, revision FROM transcript_corrections WHERE session_id = ?1 AND line_id = ?2"));
  stmt.bind(1, input.session_id).bind(2, input.line_id);
  if (!TRY(stmt.next_row())) return std::optional<CorrectionRow>{};
  CorrectionRow found;
  found.speaker_id = TRY(row::optional_text(stmt, 0));
  found.text = TRY(row::optional_text(stmt, 1));
  found.revision = TRY(row::integer(stmt, 2));
  return std::optional<CorrectionRow>{std::move(found)};
}

// Turns a value equal to the committed one into none, so setting a line back to its recognised
// form clears the correction. With committed speaker S1, a value of S2 stays S2, S1 becomes none,
// and none stays none.
std::optional<std::string> differing(std::optional<std::string> value, const std::string& committed) {
  if (value && *value == committed) return std::nullopt;
  return value;
}

Status write_correction(Connection& tx, const ds::ValidatedTranscriptCorrection& input,
                        const std::optional<std::string>& speaker, const std::optional<std::string>& text,
                        std::int64_t revision, const std::string& now) {
  // Nothing differs from the committed line any more, so the row goes and the line reads as
  // recognised again. This also works when there was no row to delete.
  if (!speaker && !text) {
    auto stmt = TRY(tx.prepare_or_error("DELETE FROM transcript_corrections WHERE session_id = ?1 AND line_id = ?2"));
    stmt.bind(1, input.session_id).bind(2, input.line_id);
    return stmt.run();
  }
  auto stmt = TRY(tx.prepare_or_error(
      "INSERT INTO transcript_corrections (session_id, line_id, speaker_id, text, revision, updated_at, deleted_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL) ON CONFLICT (session_id, line_id) DO UPDATE SET "
      "speaker_id = excluded.speaker_id, text = excluded.text, revision = excluded.revision, "
      "updated_at = excluded.updated_at, deleted_at = NULL"));
  // Parameters 3 and 4 are bound only when there is a value. SQLite treats an unbound parameter as
  // NULL, which is how an uncorrected field is stored, and the upsert then overwrites any older
  // value with that NULL.
  stmt.bind(1, input.session_id).bind(2, input.line_id).bind(5, revision).bind(6, now);
  if (speaker) stmt.bind(3, *speaker);
  if (text) stmt.bind(4, *text);
  return stmt.run();
}

Result<ds::SessionTranscript> apply_correction(Connection& tx, AuditHead& head,
                                               const ds::ValidatedTranscriptCorrection& input) {
  TRY_VOID(require_editable_session(tx, input.session_id, domain::SessionError::ArchivedBeforeTranscriptEdit));
  const auto [line_speaker, line_text] = TRY(committed_line(tx, input));
  if (input.speaker) TRY_VOID(require_present_speaker(tx, input.session_id, *input.speaker));
  const auto existing = TRY(existing_correction(tx, input));
  // A field missing from the input keeps its earlier correction. If a line already has speaker S2
  // and only new text arrives, S2 is carried over; dropping this fallback would make a text edit
  // erase the speaker edit.
  const auto speaker =
      differing(input.speaker ? input.speaker : (existing ? existing->speaker_id : std::nullopt), line_speaker);
  std::vector<std::string> candidates;
  // Vocabulary candidates come from comparing the new text with the wording it replaces: the
  // earlier correction if there is one, otherwise the recognised text. Going back to the
  // recognised text proposes nothing.
  if (input.text && *input.text != line_text) {
    const std::string& previous = existing && existing->text ? *existing->text : line_text;
    candidates = domain::vocabulary::correction_candidates(previous, *input.text);
  }
  const auto text = differing(input.text ? input.text : (existing ? existing->text : std::nullopt), line_text);
  const std::string now = now_rfc3339();
  // A first correction gets revision 1; one stored at revision 3 is rewritten at 4.
  TRY_VOID(write_correction(tx, input, speaker, text, existing ? existing->revision + 1 : 1, now));
  for (const auto& candidate : candidates) {
    (void)TRY(vocabulary::propose(tx, domain::vocabulary::VocabularyTermInput{candidate, {}}));
  }
  // Both counters move because the transcript's content and the session record have changed for
  // readers. They move even when the submitted values match what was stored, as there is no early
  // return here.
  auto stmt = TRY(tx.prepare_or_error(
      "UPDATE sessions SET transcript_revision = transcript_revision + 1, revision = revision + 1, updated_at = ?1 "
      "WHERE id = ?2"));
  stmt.bind(1, now).bind(2, input.session_id);
  TRY_VOID(stmt.run());
  head = TRY(append_audit_object(tx, head, AuditEventKind::TranscriptCorrected, input.session_id));
  return query_transcript_inner(tx, input.session_id);
}

// Tells whether the speaker ids, their roles or the clinician's own speaker changed. A new name or
// colour alone does not count, so such an edit is saved without raising speaker_revision.
bool roster_changed(const ds::SessionRecord& current, const ds::ValidatedSpeakerUpdate& input) {
  if (current.self_speaker_id != input.self_speaker_id || current.speakers.size() != input.speakers.size()) return true;
  std::map<std::string, ds::SpeakerRole> stored;
  for (const auto& speaker : current.speakers) stored.emplace(speaker.id, speaker.role);
  for (const auto& speaker : input.speakers) {
    const auto found = stored.find(speaker.id);
    if (found == stored.end() || found->second != speaker.role) return true;
  }
  return false;
}

Result<ds::SessionRecord> apply_speakers(Connection& tx, AuditHead& head, const ds::ValidatedSpeakerUpdate& input) {
  TRY_VOID(require_editable_session(tx, input.session_id, domain::SessionError::ArchivedBeforeSpeakerEdit));
  auto current = TRY(query_single_session(tx, input.session_id));
  // An identical list returns before any write, leaving the revisions alone and adding no audit
  // event.
  if (current.speakers == input.speakers && current.self_speaker_id == input.self_speaker_id) return current;
  std::int64_t speaker_revision = current.speaker_revision;
  if (roster_changed(current, input)) {
    // Adding one to the largest 64-bit value would overflow a signed integer, so the update is
    // refused instead.
    if (speaker_revision == std::numeric_limits<std::int64_t>::max()) {
      return domain::fail(domain::SessionError::SpeakersChanged);
    }
    ++speaker_revision;
  }
  const std::string now = now_rfc3339();
  const std::int64_t now_ms = now_unix_ms();
  {
    // The old rows go first because the inserts below reuse the same (session_id, speaker_id)
    // keys. Ordinals are then renumbered from 0 in input order, and speakers left out of the input
    // simply do not come back.
    auto removal = TRY(tx.prepare_or_error("DELETE FROM session_speakers WHERE session_id = ?1"));
    removal.bind(1, input.session_id);
    TRY_VOID(removal.run());
  }
  std::map<std::string, ds::SpeakerRole> stored;
  for (const auto& speaker : current.speakers) stored.emplace(speaker.id, speaker.role);
  auto insert =
      TRY(tx.prepare_or_error("INSERT INTO session_speakers (session_id, speaker_id, ordinal, name, role, color, "
                              "revision, updated_at, deleted_at) "
                              "VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7, NULL)"));
  std::set<std::string> given;
  for (std::size_t i = 0; i < input.speakers.size(); ++i) {
    const auto& speaker = input.speakers[i];
    given.insert(speaker.id);
    // Colour is bound only when the speaker has one, so a binding left over from the previous row
    // would give this speaker that row's colour.
    row::sql::reuse(insert);
    insert.bind(1, input.session_id).bind(2, speaker.id).bind(3, static_cast<std::int64_t>(i)).bind(4, speaker.name);
    insert.bind(5, ds::as_str(speaker.role)).bind(7, now);
    if (speaker.color) insert.bind(6, std::int64_t{*speaker.color});
    TRY_VOID(insert.run());
    // A speaker that was not in the stored list counts as previously Unassigned. The comparison
    // uses the record read before the delete, since the table now holds only new rows.
    const auto before = stored.find(speaker.id);
    const voice::attribution::RosterState previous{
        before == stored.end() ? ds::SpeakerRole::Unassigned : before->second, current.self_speaker_id == speaker.id};
    const voice::attribution::RosterState next{speaker.role, input.self_speaker_id == speaker.id};
    head = TRY(voice::attribution::record_roster_change(tx, input.session_id, speaker.id, previous, next, now_ms, head))
               .head;
  }
  // Speakers dropped from the list lose their voice samples as well. The speaker id doubles as the
  // track name here, so one that is not a valid track fails the whole update.
  for (const auto& speaker : current.speakers) {
    if (given.contains(speaker.id)) continue;
    if (!voice::session::valid_track(speaker.id)) return std::unexpected(voice::attribution::voice_profile_changed());
    const auto session = domain::Uuid::parse(input.session_id);
    if (!session) return std::unexpected(voice::attribution::voice_profile_changed());
    head = TRY(voice::remove_track_samples(tx, *session, speaker.id, std::nullopt, now_ms, head)).head;
  }
  {
    // Must run after the inserts: it removes decisions whose track has no present speaker, so
    // against the emptied table it would remove all of the current generation's decisions.
    // Decisions of other generations are left alone.
    auto stale =
        TRY(tx.prepare_or_error("DELETE FROM session_speaker_decisions WHERE session_id = ?1 "
                                "AND generation = (SELECT transcription_generation FROM sessions WHERE id = ?1) "
                                "AND NOT EXISTS (SELECT 1 FROM session_speakers p WHERE p.session_id = ?1 "
                                "AND p.speaker_id = session_speaker_decisions.track AND p.deleted_at IS NULL)"));
    stale.bind(1, input.session_id);
    TRY_VOID(stale.run());
  }
  auto update = TRY(tx.prepare_or_error(
      "UPDATE sessions SET self_speaker_id = ?1, speaker_revision = ?2, revision = revision + 1, updated_at = ?3 "
      "WHERE id = ?4"));
  // Left unbound when no speaker is marked as self, which stores NULL and clears an earlier
  // choice.
  if (input.self_speaker_id) update.bind(1, *input.self_speaker_id);
  update.bind(2, speaker_revision).bind(3, now).bind(4, input.session_id);
  TRY_VOID(update.run());
  head = TRY(append_audit_object(tx, head, AuditEventKind::TranscriptCorrected, input.session_id));
  return query_single_session(tx, input.session_id);
}

}  // namespace

Result<ds::SessionTranscript> save_transcript_correction(Vault& vault, const ds::SaveTranscriptCorrectionInput& input) {
  const auto valid = TRY(input.validate());
  return with_audited_transaction(vault,
                                  [&](Connection& tx, AuditHead& head) { return apply_correction(tx, head, valid); });
}

Result<ds::SessionRecord> update_session_speakers(Vault& vault, const ds::UpdateSessionSpeakersInput& input) {
  const auto valid = TRY(input.validate());
  return with_audited_transaction(vault,
                                  [&](Connection& tx, AuditHead& head) { return apply_speakers(tx, head, valid); });
}

}  // namespace talvorin::vault::sessions
