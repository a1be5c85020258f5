/*
 * Carries one drafting run from snapshot to stored draft, using revision counters to detect
 * changes made while no lock is held. summary_snapshot or recap_snapshot records the source and
 * its revisions, and begin_summary checks them again before it raises summary_generation and sets
 * summary_active. The resulting identity goes to persist_summary, which repeats the checks,
 * replaces the draft row and clears the claim in one transaction. A run that ends without storing
 * a draft must go through finish_summary_run, or the active flag keeps blocking new runs.
 */
#include "vault/notes/summary_runs.hpp"

#include "core/base/try.hpp"
#include "domain/audit/audit.hpp"
#include "domain/consent/consent_record.hpp"
#include "domain/notes/note_evidence.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/notes/recap.hpp"
#include "vault/audited_write.hpp"
#include "vault/consent/consent.hpp"
#include "vault/workspace/note_formats.hpp"
#include "vault/notes/summary.hpp"
#include "vault/row/row_read.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_read.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"
#include "vault/voice/voice_attribution.hpp"

namespace talvorin::vault::notes::summary {
namespace {

namespace ds = domain::notes::summary;
namespace nf = domain::notes;
using domain::consent::ConsentScope;
using domain::session::CaptureMode;

WorkspaceError runs_generic() { return WorkspaceError::from_database_failure(); }
// Used while claiming, when the source or the draft no longer matches the snapshot. The caller has
// to take a new snapshot, as repeating the call with the old one would fail again.
WorkspaceError changed_since_snapshot() {
  return WorkspaceError::conflict("The conversation or draft changed. Open it again and try again.");
}
WorkspaceError no_client_speaker() {
  return WorkspaceError::validation("Confirm the client's speaker before drafting.");
}

// No draft row and a draft without edits both give false. The SQL test yields 0 or 1, so the
// edited text itself is not loaded.
Result<bool> draft_edited(Connection& db, std::string_view session_id) {
  auto stmt = TRY(db.prepare_or_error("SELECT edited_document IS NOT NULL FROM session_summaries WHERE session_id=?1"));
  stmt.bind(1, session_id);
  if (!TRY(stmt.next_row())) return false;
  return TRY(row::integer(stmt, 0)) != 0;
}

// A missing row is a failure here, not an empty result, because both callers have already loaded
// the session.
Result<std::int64_t> notes_revision(Connection& db, std::string_view session_id) {
  auto stmt = TRY(db.prepare_or_error("SELECT notes_revision FROM sessions WHERE id=?1"));
  stmt.bind(1, session_id);
  if (!TRY(stmt.next_row())) return std::unexpected(runs_generic());
  return TRY(row::integer(stmt, 0));
}

// Turns the splitter's own error into a validation message the clinician can act on.
Result<std::vector<domain::notes::RecapSentence>> split(std::string_view notes) {
  auto sentences = domain::notes::split_recap(notes);
  if (!sentences)
    return std::unexpected(WorkspaceError::validation(std::string(domain::notes::message(sentences.error()))));
  return std::move(*sentences);
}

// The same draft, or both without one.
bool same_draft(std::optional<std::int64_t> now, std::optional<std::int64_t> seen) { return now == seen; }

}  // namespace

// Collects what a transcript draft is written from and refuses early what begin_summary would
// refuse later. Nothing is written or claimed here, so an unused snapshot needs no clean-up.
Result<SummarySnapshot> summary_snapshot(Vault& vault, const ds::StartSummaryInput& input) {
  const std::string session_id = TRY(input.validate());
  return vault.with_connection([&](Connection& db) -> Result<SummarySnapshot> {
    SummarySnapshot out;
    out.session = TRY(editable_session(db, session_id));
    if (!TRY(voice::attribution::client_track_allowed(db, session_id, input.client_speaker_id))) {
      return std::unexpected(WorkspaceError::conflict("Confirm the client's speaker before starting this analysis."));
    }
    if (out.session.capture_mode == CaptureMode::NotesOnly) {
      return std::unexpected(WorkspaceError::conflict("This notes-only session has no audio."));
    }
    // A transcript can be ready and still be under refinement. Drafting from it now would cite
    // lines that may yet change.
    if (out.session.transcript_ready && out.session.status == domain::session::SessionStatusLabel::Transcribing) {
      return std::unexpected(WorkspaceError::conflict("Wait for transcript refinement to finish."));
    }
    const auto review_first = [] {
      return std::unexpected(WorkspaceError::conflict("Review a transcript before creating a summary."));
    };
    if (!out.session.transcript_ready) return review_first();
    out.lines = TRY(sessions::query_transcript_inner(db, session_id)).lines;
    // A transcript marked ready but holding no lines gets the same answer as one that is not
    // ready, since there would be nothing to cite.
    if (out.lines.empty()) return review_first();
    out.draft_edited = TRY(draft_edited(db, session_id));
    out.format = TRY(workspace::note_formats::read(db, input.format_id));
    out.preferences = TRY(notes::learning::generation_preferences(db, out.format));
    out.summary_revision = TRY(revision(db, session_id));
    // This number stands for the lines read above: later steps compare it with the session's
    // transcript_revision instead of comparing the text.
    out.source_revision = out.session.transcript_revision;
    out.client_speaker_id = input.client_speaker_id;
    out.from_recap = false;
    return out;
  });
}

// The counterpart for notes-only sessions: the source is the clinician's notes, so lines and
// client speaker stay empty and the source revision is notes_revision.
Result<SummarySnapshot> recap_snapshot(Vault& vault, const ds::DraftNoteFromRecapInput& input) {
  const std::string session_id = TRY(input.validate());
  return vault.with_connection([&](Connection& db) -> Result<SummarySnapshot> {
    SummarySnapshot out;
    out.session = TRY(editable_session(db, session_id));
    if (out.session.capture_mode != CaptureMode::NotesOnly) {
      return std::unexpected(WorkspaceError::validation("Draft from a recap is available for notes-only sessions."));
    }
    // The sentences are thrown away; the call only refuses a recap that cannot be split before any
    // drafting starts. begin_summary splits the same text again to build the labels.
    TRY_VOID(split(out.session.notes));
    out.format = TRY(workspace::note_formats::read(db, input.format_id));
    // Set before the preferences are read, so they are chosen for the brief format. This changed
    // format travels on into the run, and persist_summary accepts only output whose format equals
    // it.
    out.format.length = nf::NoteLength::Brief;
    out.preferences = TRY(notes::learning::generation_preferences(db, out.format));
    out.source_revision = TRY(notes_revision(db, session_id));
    out.summary_revision = TRY(revision(db, session_id));
    out.draft_edited = TRY(draft_edited(db, session_id));
    out.from_recap = true;
    return out;
  });
}

// Labels are built from the snapshot before the transaction opens. That is sound because the
// revision checks inside it prove the session's source is still the one the labels were made from.
Result<SummaryRunIdentity> begin_summary(Vault& vault, const SummarySnapshot& snapshot) {
  SummaryRunIdentity run;
  if (snapshot.from_recap) {
    const auto sentences = TRY(split(snapshot.session.notes));
    run.sources = domain::notes::SourceLabels::recap(sentences.size()).labels;
  } else {
    run.sources = domain::notes::SourceLabels::transcript(snapshot.lines).labels;
  }
  const std::string& session_id = snapshot.session.id;
  // One immediate transaction; a refusal rolls it back and leaves the claim untouched.
  return vault.with_write_connection([&](Connection& tx) -> Result<SummaryRunIdentity> {
    // The session is loaded afresh, since the snapshot's copy may be out of date by the time the
    // write lock is held.
    const auto session = TRY(editable_session(tx, session_id));
    if (snapshot.from_recap) {
      if (session.capture_mode != CaptureMode::NotesOnly ||
          snapshot.source_revision != TRY(notes_revision(tx, session_id))) {
        return std::unexpected(changed_since_snapshot());
      }
      // Recap runs have no speakers. The fixed 0 is what persist_summary and
      // generated_source_is_current later expect for this kind of source.
      run.speaker_revision = 0;
    } else {
      // The speaker is optional in the snapshot but required from here on for a transcript run.
      if (!snapshot.client_speaker_id) return std::unexpected(no_client_speaker());
      TRY_VOID(voice::attribution::require_client_track(tx, session_id, *snapshot.client_speaker_id));
      TRY_VOID(consent::runtime::require_scope_for_id(tx, session_id, ConsentScope::TranscriptionAndAnalysis));
      TRY_VOID(session.require_stable_transcript());
      // Speaker and transcript revisions are separate counters, so a corrected speaker assignment
      // stops the run even if no transcript line changed.
      if (snapshot.session.speaker_revision != session.speaker_revision ||
          session.capture_mode == CaptureMode::NotesOnly || snapshot.source_revision != session.transcript_revision) {
        return std::unexpected(changed_since_snapshot());
      }
      run.speaker_revision = session.speaker_revision;
    }
    // Both sides may be empty for a first draft. A snapshot without a draft conflicts if one has
    // been stored since, and a snapshot of revision 3 conflicts if the draft is now 4.
    if (!same_draft(TRY(revision(tx, session_id)), snapshot.summary_revision)) {
      return std::unexpected(changed_since_snapshot());
    }
    {
      auto stmt = TRY(tx.prepare_or_error("SELECT summary_generation, summary_active FROM sessions WHERE id=?1"));
      stmt.bind(1, session_id);
      if (!TRY(stmt.next_row())) return std::unexpected(runs_generic());
      // One active run per session. The flag is read and set in the same write transaction, so two
      // callers cannot both find it at 0.
      if (TRY(row::integer(stmt, 1)) != 0) {
        return std::unexpected(WorkspaceError::conflict("A summary is already being created for this session."));
      }
      // The new number identifies this run: if the session stands at 6, the run owns 7, and later
      // writes on its behalf must match 7.
      run.generation = TRY(row::integer(stmt, 0)) + 1;
    }
    TRY_VOID(notes::learning::validate_receipt(tx, snapshot.preferences.receipt, snapshot.format));
    // The claim leaves the session's revision alone, so starting a draft does not by itself make
    // an open notes page conflict.
    auto claim = TRY(tx.prepare_or_error("UPDATE sessions SET summary_generation=?2, summary_active=1 WHERE id=?1"));
    TRY_VOID(claim.bind(1, session_id).bind(2, run.generation).run());
    run.expected_revision = snapshot.summary_revision;
    run.receipt = snapshot.preferences.receipt;
    run.session_id = session_id;
    run.format = snapshot.format;
    run.client_speaker_id = snapshot.client_speaker_id;
    run.source_revision = snapshot.source_revision;
    run.from_recap = snapshot.from_recap;
    // The variable is captured by reference from the enclosing function, so a plain return would
    // copy the whole source map; the explicit move avoids that.
    return std::move(run);
  });
}

// Checks run from the run's own standing to its sources, and writing starts after they have
// passed. A run that lost its claim gives false, while changed sources or a changed draft give an
// error with a message for the user.
Result<bool> persist_summary(Vault& vault, const SummaryRunIdentity& run, const ds::ValidatedSummary& output,
                             const ds::SummaryProvenance& provenance, std::stop_token cancel) {
  if (!(output.format == run.format)) {
    return std::unexpected(WorkspaceError::conflict("The note format changed. Create the draft again."));
  }
  // An output without a document is stored as the text "null", which read_view shows as no
  // relevant information.
  const std::string document = output.document ? ds::to_json_text(*output.document) : std::string("null");
  // The caller's provenance is copied and its run-related fields are overwritten from the run and
  // the checked output, so the stored record matches the columns written beside it.
  ds::SummaryProvenance stored = provenance;
  stored.learning = run.receipt;
  stored.evidence = output.counts;
  stored.source_revision = run.source_revision;
  stored.speaker_revision = run.speaker_revision;
  stored.generation = run.generation;
  stored.source_kind = run.from_recap ? ds::SummarySourceKind::ClinicianRecap : ds::SummarySourceKind::Transcript;
  const std::string provenance_text = stored.to_json_text();
  const auto cancelled = [] { return std::unexpected(WorkspaceError::cancelled("Summary creation cancelled.")); };
  return with_audited_transaction(vault, [&](Connection& tx, domain::audit::AuditHead& head) -> Result<bool> {
    if (cancel.stop_requested()) return cancelled();
    if (!run.from_recap) {
      // Consent was checked when the run began, but it is asked for again here because it can
      // change while the model is working. Recap runs skip it in both places.
      TRY_VOID(consent::runtime::require_scope_for_id(tx, run.session_id, ConsentScope::TranscriptionAndAnalysis));
    }
    {
      // The claim holds only for the same generation with the flag still set. If this run owns 7
      // and a later one has claimed 8, no row matches and the late result is dropped without
      // touching the newer run.
      auto stmt = TRY(tx.prepare_or_error(
          "SELECT 1 FROM sessions WHERE id=?1 AND summary_generation=?2 AND summary_active=1 AND note_finalised_at IS "
          "NULL AND archived_at IS NULL AND deleted_at IS NULL"));
      stmt.bind(1, run.session_id).bind(2, run.generation);
      if (!TRY(stmt.next_row())) return false;
    }
    if (!run.from_recap) {
      if (!run.client_speaker_id) return std::unexpected(no_client_speaker());
      if (!TRY(voice::attribution::client_track_allowed(tx, run.session_id, *run.client_speaker_id))) return false;
    }
    TRY_VOID(notes::learning::validate_receipt(tx, run.receipt, run.format));
    // Protects edits saved during the run: an edit moves the draft from 4 to 5, the run still
    // expects 4, and stopping here matters because the statement below clears edited_document.
    if (!same_draft(TRY(revision(tx, run.session_id)), run.expected_revision)) {
      return std::unexpected(WorkspaceError::conflict("The draft was edited during creation. Your edits were kept."));
    }
    {
      auto stmt = TRY(tx.prepare_or_error(
          "SELECT capture_mode,transcript_revision,notes_revision,speaker_revision FROM sessions WHERE id=?1"));
      stmt.bind(1, run.session_id);
      if (!TRY(stmt.next_row())) return std::unexpected(runs_generic());
      const auto mode = domain::session::kCaptureModeStored.find(TRY(row::text(stmt, 0)));
      if (!mode) return std::unexpected(WorkspaceError::vault("Stored capture mode is invalid."));
      const bool notes = *mode == CaptureMode::NotesOnly;
      // Each branch compares the counters of its own source and also requires the matching capture
      // mode. A recap run ignores the transcript counters, and a transcript run ignores
      // notes_revision.
      const bool unchanged =
          run.from_recap ? run.speaker_revision == 0 && run.source_revision == TRY(row::integer(stmt, 2)) && notes
                         : run.speaker_revision == TRY(row::integer(stmt, 3)) &&
                               run.source_revision == TRY(row::integer(stmt, 1)) && !notes;
      if (!unchanged) {
        return std::unexpected(
            WorkspaceError::conflict("The conversation changed during drafting. Create the note again."));
      }
    }
    const std::string now = now_rfc3339();
    // The count continues across redrafts instead of starting over: 4 becomes 5, and a first draft
    // gets 1. A page still holding 4 therefore cannot save its edits over the new draft.
    const std::int64_t revision = run.expected_revision ? *run.expected_revision + 1 : 1;
    {
      // A session keeps one draft row, so a redraft replaces it in place. Old edits are cleared
      // because they belonged to the previous text, and created_at becomes the time of this draft,
      // not of the first one.
      auto stmt = TRY(tx.prepare_or_error(
          "INSERT INTO session_summaries(session_id,generated_document,generated_json,edited_document,provenance,"
          "format_id,format_snapshot,source_revision,revision,generation,created_at,updated_at,speaker_revision,"
          "source_kind) VALUES(?1,?2,?3,NULL,?4,?5,?6,?7,?8,?9,?10,?10,?11,?12) ON CONFLICT(session_id) DO UPDATE SET "
          "generated_document=excluded.generated_document,generated_json=excluded.generated_json,edited_document=NULL,"
          "provenance=excluded.provenance,format_id=excluded.format_id,format_snapshot=excluded.format_snapshot,"
          "source_revision=excluded.source_revision,revision=excluded.revision,generation=excluded.generation,"
          "created_at=excluded.created_at,updated_at=excluded.updated_at,speaker_revision=excluded.speaker_revision,"
          "source_kind=excluded.source_kind"));
      stmt.bind(1, run.session_id).bind(2, document).bind(3, output.generated_json).bind(4, provenance_text);
      stmt.bind(5, output.format.id).bind(6, nf::to_json_text(output.format)).bind(7, run.source_revision);
      stmt.bind(8, revision).bind(9, run.generation).bind(10, now).bind(11, run.speaker_revision);
      TRY_VOID(stmt.bind(12, ds::stored_word(stored.source_kind)).run());
    }
    {
      // The flag is cleared in the transaction that stores the draft, so no reader finds the new
      // draft with its run still marked active.
      auto stmt =
          TRY(tx.prepare_or_error("UPDATE sessions SET summary_active=0, status='Needs review', revision=revision+1, "
                                  "updated_at=?2 WHERE id=?1"));
      TRY_VOID(stmt.bind(1, run.session_id).bind(2, now).run());
    }
    // A stop that arrives during the writes is still honoured here, before the audit entry. The
    // rows written above then depend on the transaction being dropped because an error is
    // returned.
    if (cancel.stop_requested()) return cancelled();
    head = TRY(append_audit_object(tx, head, domain::audit::AuditEventKind::NoteDrafted, run.session_id));
    return true;
  });
}

// Releases a claim without touching the draft or the session's revision. The generation in the
// WHERE clause keeps a late call from run 7 from clearing the flag that run 8 has set.
Result<bool> finish_summary_run(Vault& vault, const SummaryRunIdentity& run) {
  return vault.with_write_connection([&](Connection& db) -> Result<bool> {
    auto stmt = TRY(db.prepare_or_error("UPDATE sessions SET summary_active=0 WHERE id=?1 AND summary_generation=?2"));
    TRY_VOID(stmt.bind(1, run.session_id).bind(2, run.generation).run());
    // Counts the matched row even if the flag was already 0, so a repeated call for the same
    // generation also gives true.
    return db.changes() == 1;
  });
}

}  // namespace talvorin::vault::notes::summary
