/*
 * Reads and edits the stored draft of a session, one row in session_summaries joined to its
 * sessions row. read_view turns that row into the state a page shows and asks
 * generated_source_is_current whether the draft still fits the session's revision counters. The
 * two saves run in audited transactions and update a row only where its revision equals the
 * caller's expected one, so a lost race shows up as zero changed rows. Saving clinician notes
 * raises notes_revision, which is what later makes a recap draft stale.
 */
#include "vault/notes/summary.hpp"

#include "core/base/try.hpp"
#include "domain/audit/audit.hpp"
#include "domain/identifier.hpp"
#include "domain/notes/document_checks.hpp"
#include "domain/notes/note_evidence.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "domain/notes/summary_output.hpp"
#include "vault/audited_write.hpp"
#include "vault/notes/learning.hpp"
#include "vault/row/row_read.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault::notes::summary {
namespace {

namespace ds = domain::notes::summary;
namespace dn = domain::notes;
using domain::audit::AuditEventKind;
using domain::audit::AuditHead;

// Counted in bytes, because it is compared with size(): text of 16384 bytes passes the length test
// and 16385 is refused, and a non-ASCII letter in UTF-8 uses more than one of them.
constexpr std::size_t kNotesLimit = 16384;

WorkspaceError generic() { return WorkspaceError::from_database_failure(); }
WorkspaceError draft_unreadable() { return WorkspaceError::vault("The stored draft could not be read."); }
WorkspaceError source_invalid() { return WorkspaceError::vault("The stored note source is invalid."); }

// These are the two stored words for where a draft came from. Anything else is treated as a
// damaged row and reported, not read as stale.
bool known_source(std::string_view kind) { return kind == "transcript" || kind == "clinician_recap"; }

}  // namespace

// The archived test comes first, so a session that is both archived and finalised gets the message
// about restoring it. The drafting code calls this again inside its write transaction, because a
// session can be archived or finalised after the first check.
Result<domain::session::SessionRecord> editable_session(Connection& connection, std::string_view session_id) {
  auto session = TRY(sessions::query_single_session(connection, session_id));
  if (session.archived) {
    return std::unexpected(WorkspaceError::conflict("Restore this session before editing its draft or notes."));
  }
  if (std::holds_alternative<domain::session::NoteFinalised>(session.note_status)) {
    return std::unexpected(WorkspaceError::conflict("Amend the finalised note before editing it."));
  }
  return session;
}

// An empty optional means the session has no draft row, which is different from a failed read.
// Callers compare whole optionals, so a draft that appears or disappears counts as a change just
// as a new number does.
Result<std::optional<std::int64_t>> revision(Connection& connection, std::string_view session_id) {
  auto stmt = TRY(connection.prepare_or_error("SELECT revision FROM session_summaries WHERE session_id=?1"));
  stmt.bind(1, session_id);
  if (!TRY(stmt.next_row())) return std::optional<std::int64_t>{};
  return std::optional<std::int64_t>{TRY(row::integer(stmt, 0))};
}

// Compares the revisions saved with the draft to the session's present ones in a single joined
// row. No draft row gives false, while an unknown source kind or capture mode is an error.
Result<bool> generated_source_is_current(Connection& connection, std::string_view session_id) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT d.source_kind,d.source_revision,d.speaker_revision,s.capture_mode,s.transcript_revision,"
      "s.notes_revision,s.speaker_revision FROM session_summaries d JOIN sessions s ON s.id=d.session_id "
      "WHERE d.session_id=?1"));
  stmt.bind(1, session_id);
  if (!TRY(stmt.next_row())) return false;
  const std::string kind = TRY(row::text(stmt, 0));
  if (!known_source(kind)) return std::unexpected(source_invalid());
  const std::string mode = TRY(row::text(stmt, 3));
  if (!domain::session::kCaptureModeStored.find(mode)) return std::unexpected(generic());
  const bool recap = kind == "clinician_recap";
  // The kind and the mode must agree: a recap draft belongs to a "notes" session and a transcript
  // draft to any other mode. A mismatch makes the draft stale whatever its revisions say.
  if (recap != (mode == "notes")) return false;
  const std::int64_t source = TRY(row::integer(stmt, 1));
  const std::int64_t speakers = TRY(row::integer(stmt, 2));
  // A recap has no speakers, so its speaker revision is stored as 0 and must still be 0. With
  // source revision 3, the draft is current while notes_revision is 3 and stale once a notes save
  // makes it 4.
  if (recap) return source == TRY(row::integer(stmt, 5)) && speakers == 0;
  return source == TRY(row::integer(stmt, 4)) && speakers == TRY(row::integer(stmt, 6));
}

// Without a draft row the default state is returned, not an error. A row that exists but cannot be
// parsed is an error, so damage is never shown as a missing draft.
Result<ds::SummaryState> read_view(Connection& connection, const domain::session::SessionRecord& session) {
  auto stmt = TRY(
      connection.prepare_or_error("SELECT generated_document,edited_document,source_revision,source_kind,"
                                  "revision,created_at,format_snapshot FROM session_summaries WHERE session_id=?1"));
  stmt.bind(1, session.id);
  ds::SummaryState state;
  if (!TRY(stmt.next_row())) return state;
  const std::string generated_text = TRY(row::text(stmt, 0));
  const std::string kind_text = TRY(row::text(stmt, 3));
  // persist_summary stores the text "null" when a run ended with no document. That is a finished
  // result with its own kind, and since it is not a Draft, save_summary_edits refuses to edit it.
  if (generated_text == "null") {
    if (!known_source(kind_text)) return std::unexpected(source_invalid());
    state.kind = ds::SummaryState::Kind::NoRelevantInformation;
    state.source_revision = TRY(row::integer(stmt, 2));
    state.source_kind = TRY(ds::parse_stored_source_kind(kind_text));
    state.stale = !TRY(generated_source_is_current(connection, session.id));
    state.created_at = TRY(row::text(stmt, 5));
    return state;
  }
  auto generated = ds::node_from_text(generated_text);
  if (!generated) return std::unexpected(draft_unreadable());
  ds::SummaryView view;
  view.generated = std::move(*generated);
  // The shown document starts as a copy of the generated one and is replaced if edits are stored.
  // The generated version stays untouched beside it, because later edits are checked against it.
  view.document = view.generated;
  if (const auto edited = TRY(row::optional_text(stmt, 1))) {
    auto parsed = ds::node_from_text(*edited);
    if (!parsed) return std::unexpected(draft_unreadable());
    view.document = std::move(*parsed);
    view.edited = true;
  }
  // The format is the snapshot saved with the draft, not one looked up by its id, so the draft
  // keeps the format it was written in.
  auto format = domain::notes::format_from_text(TRY(row::text(stmt, 6)));
  if (!format) return std::unexpected(WorkspaceError::vault("The stored note format could not be read."));
  view.format = std::move(*format);
  const bool current = TRY(generated_source_is_current(connection, session.id));
  // Coverage hints are worked out only for a draft that can still be acted on: current, not
  // finalised and not archived. Otherwise the field keeps its default.
  if (current && !std::holds_alternative<domain::session::NoteFinalised>(session.note_status) && !session.archived) {
    view.coverage_review_sections = TRY(notes::learning::coverage_review_sections(connection, view.format));
  }
  view.source_kind = TRY(ds::parse_stored_source_kind(kind_text));
  view.source_revision = TRY(row::integer(stmt, 2));
  view.stale = !current;
  view.created_at = TRY(row::text(stmt, 5));
  view.revision = TRY(row::integer(stmt, 4));
  state.kind = ds::SummaryState::Kind::Draft;
  state.draft = std::move(view);
  return state;
}

Result<ds::SummaryState> get_summary(Vault& vault, std::string_view session_id) {
  TRY_VOID(domain::validate_uuid_id(session_id, "Session ID"));
  return vault.with_connection([&](Connection& db) -> Result<ds::SummaryState> {
    const auto session = TRY(sessions::query_single_session(db, session_id));
    return read_view(db, session);
  });
}

// The document is checked and serialised before the transaction opens, so a malformed one is
// refused without taking the write lock.
Result<ds::SummaryView> save_summary_edits(Vault& vault, const ds::SaveSummaryEditsInput& input) {
  const std::string session_id = TRY(domain::validate_uuid_id(input.session_id, "Session ID"));
  TRY_VOID(ds::validate_document(input.document));
  const std::string document = ds::to_json_text(input.document);
  return with_audited_transaction(vault, [&](Connection& tx, AuditHead& head) -> Result<ds::SummaryView> {
    TRY_VOID(editable_session(tx, session_id));
    const auto before = TRY(read_view(tx, TRY(sessions::query_single_session(tx, session_id))));
    if (before.kind != ds::SummaryState::Kind::Draft) {
      return std::unexpected(WorkspaceError::conflict("Create a therapy-session draft before editing it."));
    }
    // The comparison is with the generated document, not with the previous edit, so repeated saves
    // are all measured against the same base.
    TRY_VOID(domain::notes::validate_edited_sources(input.document, before.draft->generated));
    {
      // The revision in the WHERE clause is the lock against lost edits. Two pages that both
      // opened revision 4 cannot both save: the first makes it 5, and the second matches no row
      // and gets the conflict below.
      auto stmt = TRY(tx.prepare_or_error(
          "UPDATE session_summaries SET edited_document=?2,revision=revision+1,updated_at=?3 WHERE session_id=?1 AND "
          "revision=?4"));
      TRY_VOID(
          stmt.bind(1, session_id).bind(2, document).bind(3, now_rfc3339()).bind(4, input.expected_revision).run());
      if (tx.changes() != 1) {
        return std::unexpected(WorkspaceError::conflict("This draft changed. Open it again before saving."));
      }
    }
    {
      // An edit also moves the session's own revision, a separate counter from the draft's, so a
      // notes save that still expects the older session revision will conflict.
      auto stmt = TRY(tx.prepare_or_error("UPDATE sessions SET status='Needs review',revision=revision+1 WHERE id=?1"));
      TRY_VOID(stmt.bind(1, session_id).run());
    }
    // Read again after both updates, so the caller receives the new draft revision to send with
    // its next save.
    auto after = TRY(read_view(tx, TRY(sessions::query_single_session(tx, session_id))));
    if (after.kind != ds::SummaryState::Kind::Draft) return std::unexpected(generic());
    head = TRY(append_audit_object(tx, head, AuditEventKind::NoteEdited, session_id));
    return std::move(*after.draft);
  });
}

Result<domain::session::SessionRecord> save_clinician_notes(Vault& vault, const ds::SaveClinicianNotesInput& input) {
  const std::string session_id = TRY(domain::validate_uuid_id(input.session_id, "Session ID"));
  if (input.notes.size() > kNotesLimit || !domain::notes::summary::safe_text(input.notes, kNotesLimit)) {
    return std::unexpected(
        WorkspaceError::validation("Keep clinician notes within 16 KB and remove control characters."));
  }
  return with_audited_transaction(
      vault, [&](Connection& tx, AuditHead& head) -> Result<domain::session::SessionRecord> {
        const auto session = TRY(sessions::query_single_session(tx, session_id));
        // Saving identical text to a finalised note does not reopen it: the status and the
        // finalised time stay, though the revisions still rise.
        const bool reopen =
            std::holds_alternative<domain::session::NoteFinalised>(session.note_status) && session.notes != input.notes;
        // A changed save reopens a finalised note, in the open: the status leaves "Completed", the log
        // says "note_amended", and the finalised versions stay as they were.
        std::string status(domain::session::as_str(session.status));
        if (reopen) {
          // A notes-only session without a summary goes back to being the clinician's own note;
          // any other reopened session returns to review.
          const bool own_note =
              session.capture_mode == domain::session::CaptureMode::NotesOnly && !session.summary_ready;
          status = own_note ? "Notes draft" : "Needs review";
        }
        {
          // Here the expected revision is that of the session, not of the draft. The finalised
          // time is cleared in the same statement as the text changes, so the two cannot disagree.
          auto stmt = TRY(tx.prepare_or_error(
              "UPDATE sessions SET notes=?2,notes_revision=notes_revision+1,revision=revision+1,updated_at=?3,"
              "note_finalised_at=CASE WHEN ?5 THEN NULL ELSE note_finalised_at END,status=?6 WHERE id=?1 AND "
              "revision=?4"));
          stmt.bind(1, session_id).bind(2, input.notes).bind(3, now_rfc3339()).bind(4, input.expected_revision);
          TRY_VOID(stmt.bind(5, std::int64_t{reopen}).bind(6, status).run());
          if (tx.changes() != 1) {
            return std::unexpected(
                WorkspaceError::conflict("This session changed. Open it again before saving notes."));
          }
        }
        auto saved = TRY(sessions::query_single_session(tx, session_id));
        // A reopening save writes two audit entries, the amendment first and then the edit. Each
        // append takes the head returned by the one before, so the order matters.
        if (reopen) head = TRY(append_audit_object(tx, head, AuditEventKind::NoteAmended, session_id));
        head = TRY(append_audit_object(tx, head, AuditEventKind::NoteEdited, session_id));
        return saved;
      });
}

}  // namespace talvorin::vault::notes::summary
