/*
 * Finalising seals a session's working note as a new numbered row in note_versions; amending
 * reopens a finalised note for editing and leaves its stored version as it was. Both take the note
 * from working_note and compare its revision with the one the caller expects, so a stale view is
 * refused before anything is written. The SHA-256 written with a version is checked by
 * read_version, which single reads and amending go through. Finalising and amending each run in
 * one audited transaction, so the version row, the session, the draft and the audit entry change
 * together.
 */
#include "vault/notes/note_versions.hpp"

#include <limits>

#include "core/base/try.hpp"
#include "domain/audit/audit.hpp"
#include "domain/identifier.hpp"
#include "domain/notes/document_checks.hpp"
#include "domain/notes/notes_inputs.hpp"
#include "vault/audited_write.hpp"
#include "vault/digest.hpp"
#include "vault/notes/learning_record.hpp"
#include "vault/notes/summary.hpp"
#include "vault/row/row_read.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"
#include "vault/workspace/settings.hpp"

namespace talvorin::vault::notes::versions {
namespace {

namespace nf = domain::notes;
namespace dn = domain::notes;
namespace ds = domain::notes::summary;
using domain::audit::AuditEventKind;
using domain::audit::AuditHead;

constexpr std::size_t kNotesRunChars = 4000;

WorkspaceError generic() { return WorkspaceError::from_database_failure(); }
WorkspaceError unreadable() { return WorkspaceError::vault("The stored note version could not be read."); }
WorkspaceError note_changed() {
  return WorkspaceError::conflict("This note changed. Open it again before continuing.");
}
WorkspaceError no_working_note() { return WorkspaceError::conflict("Create a progress note before finalising it."); }

// The notes cut into consecutive runs of at most 4,000 code points.
std::vector<ds::EditorNode> notes_runs(const std::string& notes) {
  std::vector<ds::EditorNode> runs;
  std::size_t start = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < notes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(notes[i]);
    // UTF-8 continuation bytes have the form 10xxxxxx and start no code point, so skipping them
    // keeps a cut from landing inside a character. In "é" (0xC3 0xA9) the second byte gives 0xA9 &
    // 0xC0 = 0x80 and is passed over.
    if ((byte & 0xC0) == 0x80) continue;
    // The run is closed when the code point after the 4,000th begins, so i is already the first
    // byte of the next run. 9,000 ASCII characters give runs of 4,000, 4,000 and 1,000; exactly
    // 4,000 give one run, pushed after the loop.
    if (count == kNotesRunChars) {
      runs.push_back(ds::EditorNode::text_node(notes.substr(start, i - start)));
      start = i;
      count = 0;
    }
    ++count;
  }
  // Empty notes leave start equal to the size, so the result is an empty list and not a list with
  // one empty run.
  if (start < notes.size()) runs.push_back(ds::EditorNode::text_node(notes.substr(start)));
  return runs;
}

// Called only for a note that came from a draft row, read in the same transaction, so a missing
// row here counts as a database failure and not as a note without provenance.
Result<std::optional<std::string>> provenance(Connection& tx, std::string_view session_id) {
  auto stmt = TRY(tx.prepare_or_error("SELECT provenance FROM session_summaries WHERE session_id=?1"));
  stmt.bind(1, session_id);
  if (!TRY(stmt.next_row())) return std::unexpected(generic());
  return std::optional<std::string>{TRY(row::text(stmt, 0))};
}

// MAX over no rows is NULL, read as an empty optional, so the first version is 1; after version 3
// comes 4. The caller must rule out the largest 64-bit value first, since adding one to it would
// overflow.
std::int64_t next_after(std::optional<std::int64_t> max) { return max ? *max + 1 : 1; }

}  // namespace

// A finalised notes-only session stores this format as its snapshot, and read_version runs
// validate() on every snapshot. A change here must still pass that check, or versions written with
// it could not be read back.
nf::NoteFormat session_notes_format() {
  nf::NoteFormat format;
  format.id = "notes";
  format.name = "Session notes";
  format.sections = {nf::SectionSpec{false, false, "notes", "Session notes", nf::SectionKind::Prose, ""}};
  format.length = nf::NoteLength::Standard;
  format.person_term = nf::PersonTerm::Client;
  format.revision = 0;
  return format;
}

// A draft row with a document wins whatever the capture mode; the session's own notes are used
// only when there is none. The draft path sets all four source fields and the notes path leaves
// them all empty, which finalise_note relies on when it binds them.
Result<WorkingNote> working_note(Connection& connection, const domain::session::SessionRecord& session) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT generated_document,edited_document,source_revision,source_kind,revision,created_at,format_snapshot,"
      "speaker_revision FROM session_summaries WHERE session_id=?1"));
  stmt.bind(1, session.id);
  if (TRY(stmt.next_row())) {
    // The parse result is not judged until the text is known not to be "null". The generated
    // document must parse even when an edited one replaces it below.
    const auto generated = ds::node_from_text(TRY(row::text(stmt, 0)));
    // A stored "null" document is a draft that found nothing to write.
    const bool has_document = TRY(row::text(stmt, 0)) != "null";
    if (has_document) {
      if (!generated) return std::unexpected(WorkspaceError::vault("The stored draft could not be read."));
      WorkingNote note;
      note.document = *generated;
      if (const auto edited = TRY(row::optional_text(stmt, 1))) {
        auto parsed = ds::node_from_text(*edited);
        if (!parsed) return std::unexpected(WorkspaceError::vault("The stored draft could not be read."));
        note.document = std::move(*parsed);
      }
      note.source_revision = TRY(row::integer(stmt, 2));
      note.source_kind = TRY(ds::parse_stored_source_kind(TRY(row::text(stmt, 3))));
      note.revision = TRY(row::integer(stmt, 4));
      note.source_created_at = TRY(row::text(stmt, 5));
      auto format = nf::format_from_text(TRY(row::text(stmt, 6)));
      if (!format) return std::unexpected(WorkspaceError::vault("The stored note format could not be read."));
      note.format = std::move(*format);
      note.source_speaker_revision = TRY(row::integer(stmt, 7));
      return note;
    }
  }
  // Reached when there is no draft row or its document is "null". Only a notes-only session has
  // other text to fall back on.
  if (session.capture_mode != domain::session::CaptureMode::NotesOnly) return std::unexpected(no_working_note());
  WorkingNote note;
  note.format = session_notes_format();
  auto runs = notes_runs(session.notes);
  note.document =
      ds::EditorNode::doc({ds::EditorNode::paragraph(runs.empty() ? std::nullopt : std::optional(std::move(runs)))});
  // The revision here is the session's, while a draft brings its own from session_summaries. The
  // expected_revision given to finalise_note and amend_note is therefore compared with a different
  // counter depending on where the note came from.
  note.revision = session.revision;
  return note;
}

Result<dn::NoteVersion> read_version(Connection& connection, std::string_view session_id, std::int64_t version) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT format_snapshot,document,sha256,finalised_at,finalised_by,source_revision,source_speaker_revision,"
      "source_kind FROM note_versions WHERE session_id=?1 AND version=?2"));
  stmt.bind(1, session_id).bind(2, version);
  if (!TRY(stmt.next_row())) return std::unexpected(WorkspaceError::not_found("This note version is unavailable."));
  const std::string document_text = TRY(row::text(stmt, 1));
  const std::string digest = TRY(row::text(stmt, 2));
  // The hash is taken over the stored text as it stands, not over a document parsed and written
  // out again, so a later change in how documents are serialised leaves older digests valid.
  if (vault::sha256_hex(document_text) != digest) {
    return std::unexpected(WorkspaceError::vault("The stored note version could not be verified."));
  }
  auto format = nf::format_from_text(TRY(row::text(stmt, 0)));
  if (!format) return std::unexpected(unreadable());
  auto document = ds::node_from_text(document_text);
  if (!document) return std::unexpected(unreadable());
  TRY_VOID(format->validate());
  TRY_VOID(ds::validate_document(*document));
  auto finaliser = domain::notes::ClinicianProfile::from_stored_text(TRY(row::text(stmt, 4)));
  if (!finaliser) return std::unexpected(unreadable());
  dn::NoteVersion out;
  out.info = dn::NoteVersionInfo{version, TRY(row::text(stmt, 3)), std::move(*finaliser), digest};
  out.format = std::move(*format);
  out.document = std::move(*document);
  // The source columns are NULL for a version sealed from a session's own notes, so they are read
  // as optional.
  out.source_revision = TRY(row::optional_integer(stmt, 5));
  out.source_speaker_revision = TRY(row::optional_integer(stmt, 6));
  if (const auto kind = TRY(row::optional_text(stmt, 7))) {
    auto parsed = ds::parse_stored_source_kind(*kind);
    if (!parsed) return std::unexpected(WorkspaceError::vault("The stored note source is invalid."));
    out.source_kind = *parsed;
  }
  return out;
}

Result<dn::NoteVersion> get_note_version(Vault& vault, const dn::NoteVersionInput& input) {
  const std::string session_id = TRY(domain::validate_uuid_id(input.session_id, "Session ID"));
  if (input.version < 1) return std::unexpected(WorkspaceError::validation("Choose an existing note version."));
  return vault.with_connection([&](Connection& db) { return read_version(db, session_id, input.version); });
}

Result<std::vector<dn::NoteVersionInfo>> query_note_versions(Connection& db, std::string_view session_id) {
  auto stmt = TRY(db.prepare_or_error(
      "SELECT version, finalised_at, finalised_by, sha256 FROM note_versions WHERE session_id=?1 ORDER BY version DESC"));
  stmt.bind(1, session_id);
  std::vector<dn::NoteVersionInfo> out;
  while (TRY(stmt.next_row())) {
    auto finaliser = domain::notes::ClinicianProfile::from_stored_text(TRY(row::text(stmt, 2)));
    // One unreadable finaliser fails the whole list; the entry is not skipped, so a caller never
    // gets a list with a silent gap.
    if (!finaliser) return std::unexpected(unreadable());
    out.push_back({TRY(row::integer(stmt, 0)), TRY(row::text(stmt, 1)), std::move(*finaliser), TRY(row::text(stmt, 3))});
  }
  return out;
}

Result<std::vector<dn::NoteVersionInfo>> list_note_versions(Vault& vault, std::string_view session_id_text) {
  const std::string session_id = TRY(domain::validate_uuid_id(session_id_text, "Session ID"));
  return vault.with_connection([&](Connection& db) -> Result<std::vector<dn::NoteVersionInfo>> {
    // The record itself is not used. The lookup is there so that its error reaches the caller,
    // where the query alone would return an empty list for an unknown session.
    TRY_VOID(sessions::query_single_session(db, session_id));
    return query_note_versions(db, session_id);
  });
}

// The checks come first, then the version insert, then the session and draft updates that refer to
// it. The learning step runs after the insert because it is given the new version number, and the
// session is read again last so the result shows the updated row.
Result<dn::FinaliseNoteResult> finalise_note(Vault& vault, const dn::NoteMutationInput& input) {
  const std::string session_id = TRY(domain::validate_uuid_id(input.session_id, "Session ID"));
  return with_audited_transaction(vault, [&](Connection& tx, AuditHead& head) -> Result<dn::FinaliseNoteResult> {
    const auto session = TRY(notes::summary::editable_session(tx, session_id));
    TRY_VOID(notes::summary::guard_session(tx, session_id, "finalising"));
    // A notes-only session is not held to a stable transcript, as its note is not drawn from one.
    if (session.capture_mode != domain::session::CaptureMode::NotesOnly) TRY_VOID(session.require_stable_transcript());
    const auto note = TRY(working_note(tx, session));
    if (note.revision != input.expected_revision) return std::unexpected(note_changed());
    TRY_VOID(ds::validate_document(note.document));
    std::optional<std::int64_t> max;
    {
      auto stmt = TRY(tx.prepare_or_error("SELECT MAX(version) FROM note_versions WHERE session_id=?1"));
      stmt.bind(1, session_id);
      if (!TRY(stmt.next_row())) return std::unexpected(generic());
      max = TRY(row::optional_integer(stmt, 0));
    }
    // An empty optional compared with a value is unequal, so a session without versions passes
    // this test.
    if (max == std::numeric_limits<std::int64_t>::max()) {
      return std::unexpected(WorkspaceError::conflict("This note has reached its version limit."));
    }
    const std::int64_t version = next_after(max);
    std::optional<std::string> generation_provenance;
    // The table accepts provenance only together with a source kind, so a note without one leaves
    // it empty.
    if (note.source_kind) generation_provenance = TRY(provenance(tx, session_id));
    const std::string document = ds::to_json_text(note.document);
    const std::string format = nf::to_json_text(note.format);
    const std::string finaliser = TRY(workspace::query_settings(tx)).profile.to_json().dump();
    // The digest must be made from the very string bound as the document below, because
    // read_version hashes the stored column.
    const std::string digest = vault::sha256_hex(document);
    // Taken once, so the version, the session and the draft carry the same time.
    const std::string finalised_at = now_rfc3339();
    {
      auto stmt = TRY(tx.prepare_or_error(
          "INSERT INTO note_versions(session_id,version,format_snapshot,document,sha256,finalised_at,finalised_by,"
          "source_revision,source_speaker_revision,source_kind,source_created_at,generation_provenance) "
          "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)"));
      stmt.bind(1, session_id).bind(2, version).bind(3, format).bind(4, document).bind(5, digest);
      stmt.bind(6, finalised_at).bind(7, finaliser);
      // One test covers all five values: working_note sets the source fields together, and the
      // table requires source_revision, source_speaker_revision and source_kind to be all NULL or
      // all set.
      if (note.source_kind) {
        stmt.bind(8, *note.source_revision).bind(9, *note.source_speaker_revision);
        stmt.bind(10, ds::stored_word(*note.source_kind)).bind(11, *note.source_created_at);
        stmt.bind(12, *generation_provenance);
      } else {
        stmt.bind_null(8).bind_null(9).bind_null(10).bind_null(11).bind_null(12);
      }
      TRY_VOID(stmt.run());
    }
    {
      // The session's revision goes up as well, so for a note taken from the session's own notes
      // an expected_revision read before this call no longer matches.
      auto stmt = TRY(tx.prepare_or_error(
          "UPDATE sessions SET note_version=?2, note_finalised_at=?3, status='Completed', revision=revision+1, "
          "updated_at=?3 WHERE id=?1"));
      TRY_VOID(stmt.bind(1, session_id).bind(2, version).bind(3, finalised_at).run());
    }
    {
      // A session without a draft row matches nothing here, and the number of changed rows is not
      // checked, so that case goes through.
      auto stmt = TRY(
          tx.prepare_or_error("UPDATE session_summaries SET revision=revision+1, updated_at=?2 WHERE session_id=?1"));
      TRY_VOID(stmt.bind(1, session_id).bind(2, finalised_at).run());
    }
    dn::FinaliseNoteResult result;
    result.new_learning_offer_ids = TRY(notes::learning::finalisation::record_finalisation(tx, session_id, version));
    result.session = TRY(sessions::query_single_session(tx, session_id));
    head = TRY(append_audit_object(tx, head, AuditEventKind::NoteFinalised, session_id));
    return result;
  });
}

Result<domain::session::SessionRecord> amend_note(Vault& vault, const dn::NoteMutationInput& input) {
  const std::string session_id = TRY(domain::validate_uuid_id(input.session_id, "Session ID"));
  return with_audited_transaction(
      vault, [&](Connection& tx, AuditHead& head) -> Result<domain::session::SessionRecord> {
        const auto session = TRY(sessions::query_single_session(tx, session_id));
        if (session.archived) {
          return std::unexpected(WorkspaceError::conflict("Restore this session before amending its note."));
        }
        const auto* finalised = std::get_if<domain::session::NoteFinalised>(&session.note_status);
        if (!finalised) return std::unexpected(WorkspaceError::conflict("Only a finalised note can be amended."));
        const auto note = TRY(working_note(tx, session));
        if (note.revision != input.expected_revision) return std::unexpected(note_changed());
        // Reading the version through read_version means its digest is verified before its text is
        // put back into the draft.
        const auto stored = TRY(read_version(tx, session_id, finalised->version));
        const std::string now = now_rfc3339();
        std::string_view status = "Notes draft";
        // For a drafted note the sealed document becomes the edited document and the generated one
        // stays untouched, so editing resumes from the finalised text. A version without a source
        // kind came from the session's own notes, which need no copying back.
        if (stored.source_kind) {
          auto stmt =
              TRY(tx.prepare_or_error("UPDATE session_summaries SET edited_document=?2, revision=revision+1, "
                                      "updated_at=?3 WHERE session_id=?1"));
          TRY_VOID(stmt.bind(1, session_id).bind(2, ds::to_json_text(stored.document)).bind(3, now).run());
          status = "Needs review";
        }
        {
          // Only the finalised time is cleared; note_version keeps its number. Finalising again
          // counts from the highest stored version, so amending version 2 leads to version 3.
          auto stmt = TRY(tx.prepare_or_error(
              "UPDATE sessions SET note_finalised_at=NULL, status=?2, revision=revision+1, updated_at=?3 WHERE id=?1"));
          TRY_VOID(stmt.bind(1, session_id).bind(2, status).bind(3, now).run());
        }
        auto reopened = TRY(sessions::query_single_session(tx, session_id));
        head = TRY(append_audit_object(tx, head, AuditEventKind::NoteAmended, session_id));
        return reopened;
      });
}

}  // namespace talvorin::vault::notes::versions
