/*
 * Saves, re-checks, lists, deletes and exports assistant drafts held as rows of assistant_drafts,
 * with document, provenance and citations stored as text columns. A save turns the record into
 * those texts before its transaction opens, then checks, upserts and checks again inside it. A
 * read goes the other way: decode_draft rebuilds the record and validate_draft_record tests it
 * against the note version it names before it is returned. The export is built on that same read,
 * so a draft that no longer passes is not exported. Functions taking a Connection run on one the
 * caller holds; those taking a Vault obtain it themselves.
 */
#include "vault/assistant/drafts.hpp"

#include "core/base/try.hpp"
#include "domain/errors/assistant_error.hpp"
#include "domain/audit/audit.hpp"
#include "domain/notes/document_checks.hpp"
#include "domain/notes/note_evidence.hpp"
#include "vault/assistant/sources.hpp"
#include "vault/audited_write.hpp"
#include "vault/consent/consent.hpp"
#include "vault/notes/note_document.hpp"
#include "vault/notes/note_versions.hpp"
#include "vault/row/row_read.hpp"
#include "vault/time_text.hpp"

namespace talvorin::vault::assistant {
namespace {

namespace das = domain::assistant;
namespace summary = domain::notes::summary;
using domain::AssistantError;

// Parses the column as JSON, then hands the value to `read`. Bad JSON and JSON of the wrong shape
// both end as the same database failure, so the caller learns that the row is unusable but not
// why.
template <class T>
Result<T> draft_column(std::string_view text, domain::Decoded<T> (*read)(const das::Json&)) {
  const auto value = domain::parse_text(text);
  if (!value) return std::unexpected(WorkspaceError::from_database_failure());
  auto decoded = read(*value);
  if (!decoded) return std::unexpected(WorkspaceError::from_database_failure());
  return std::move(*decoded);
}

// The counterpart of draft_column for readers that take the raw text and do their own parsing.
template <class T>
Result<T> draft_text_column(std::string_view text, domain::Decoded<T> (*read)(std::string_view)) {
  auto decoded = read(text);
  if (!decoded) return std::unexpected(WorkspaceError::from_database_failure());
  return std::move(*decoded);
}

// The indexes 0 to 11 follow the SELECT list in query_assistant_draft; a column added or moved
// there must be moved here too. The first column that fails to decode fails the whole record.
Result<das::AssistantDraftRecord> decode_draft(const Statement& row) {
  das::AssistantDraftRecord d;
  d.id = TRY(row::text(row, 0));
  const auto kind = das::parse_draft_kind(TRY(row::text(row, 1)));
  if (!kind) return std::unexpected(WorkspaceError::from_database_failure());
  d.kind = *kind;
  d.session_id = TRY(row::text(row, 2));
  d.source_note_version = TRY(row::unsigned32(row, 3));
  d.recipient = das::RecipientFields{TRY(row::text(row, 4)), TRY(row::text(row, 5)), TRY(row::text(row, 6))};
  d.document = TRY(draft_column(TRY(row::text(row, 7)), summary::node_from_json));
  d.created_at = TRY(row::text(row, 8));
  d.updated_at = TRY(row::text(row, 9));
  d.provenance = TRY(draft_text_column<std::optional<das::AssistantProvenance>>(TRY(row::text(row, 10)),
                                                                                das::read_optional_provenance));
  d.citations =
      TRY(draft_text_column<std::vector<das::AssistantCitation>>(TRY(row::text(row, 11)), das::read_citations));
  return d;
}

struct DraftColumns {
  std::string provenance;
  std::string document;
  std::string citations;
};

// Builds the stored texts and applies the recipient and document rules. It needs no connection, so
// save_assistant_draft can refuse a bad or oversized draft before it opens a transaction.
Result<DraftColumns> draft_columns(const das::AssistantDraftRecord& d) {
  DraftColumns c;
  c.provenance = das::optional_provenance_json(d.provenance);
  TRY_VOID(d.recipient.validate());
  TRY_VOID(summary::validate_document(d.document));
  c.document = summary::to_json_text(d.document);
  // The limit counts bytes of the serialised JSON, not characters of visible text: 147456 bytes
  // still pass, 147457 are refused.
  if (c.document.size() > kDraftDocumentByteLimit) return domain::fail(AssistantError::DraftTooLarge);
  c.citations = das::citations_json(d.citations);
  return c;
}

// Inserts the draft or updates the row with the same id. kind, session_id, source_note_version and
// created_at are absent from the SET list, so they keep the values of the first save: a row
// created from note version 3 still says 3 after later saves.
Status upsert_draft(Connection& tx, const das::AssistantDraftRecord& d, const DraftColumns& c, std::string_view now) {
  auto upsert = TRY(tx.prepare_or_error(
      "INSERT INTO assistant_drafts\n"
      "                 (id, kind, session_id, source_note_version, recipient_name, recipient_organization, "
      "recipient_address, document_json, created_at, updated_at, provenance, citations)\n"
      "                 VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)\n"
      "                 ON CONFLICT(id) DO UPDATE SET\n"
      "                    recipient_name = excluded.recipient_name,\n"
      "                    recipient_organization = excluded.recipient_organization,\n"
      "                    recipient_address = excluded.recipient_address,\n"
      "                    document_json = excluded.document_json,\n"
      "                    updated_at = excluded.updated_at,\n"
      "                    provenance = excluded.provenance,\n"
      "                    citations = excluded.citations"));
  upsert.bind(1, d.id).bind(2, das::stored_word(d.kind)).bind(3, d.session_id);
  upsert.bind(4, static_cast<std::int64_t>(d.source_note_version)).bind(5, d.recipient.name);
  upsert.bind(6, d.recipient.organization).bind(7, d.recipient.address).bind(8, c.document);
  // Both timestamps of a new row are bound here, but updated_at takes `now`; the record's own
  // updated_at is not read.
  upsert.bind(9, d.created_at).bind(10, now).bind(11, c.provenance).bind(12, c.citations);
  return upsert.run();
}

// The closing bracket is part of the marker, so removing "[S1]" leaves "[S12]" alone.
void strip_markers(std::string& text, const std::vector<das::AssistantCitation>& citations) {
  for (const das::AssistantCitation& citation : citations) {
    const std::string marker = "[" + citation.source_id + "]";
    // The search resumes at the erase position, because the following text has moved down to it.
    // In "[S1][S1]" the second marker is found at 0 again after the first is erased.
    for (std::size_t at = text.find(marker); at != std::string::npos; at = text.find(marker, at)) {
      text.erase(at, marker.size());
    }
  }
}

}  // namespace

// Runs on save and again on each read of a full draft, so consent withdrawn after the save makes
// the stored draft unreadable. The note version is read first because its source_kind decides
// whether consent is needed at all.
Status validate_draft_record(Connection& connection, const das::AssistantDraftRecord& draft) {
  const auto version = TRY(notes::versions::read_version(connection, draft.session_id, draft.source_note_version));
  if (version.source_kind == summary::SummarySourceKind::Transcript) {
    TRY_VOID(consent::runtime::require_scope_for_id(connection, draft.session_id,
                                                    domain::consent::ConsentScope::TranscriptionAndAnalysis));
  }
  TRY_VOID(draft.recipient.validate());
  TRY_VOID(summary::validate_document(draft.document));
  // A draft rests on one note version only. For a draft of version 3, a citation of version 2 of
  // the same session is refused; a draft without citations passes.
  for (const das::AssistantCitation& citation : draft.citations) {
    if (citation.session_id != draft.session_id || citation.note_version != std::int64_t{draft.source_note_version}) {
      return domain::fail(AssistantError::DraftSourceUnverified);
    }
  }
  return {};
}

// Adds the source_version lookup to the record checks. Its value is dropped and only its error
// counts. Saving goes through here, while reading uses validate_draft_record alone.
Status validate_draft_source(Connection& connection, const das::AssistantDraftRecord& draft) {
  TRY_VOID(validate_draft_record(connection, draft));
  TRY(source_version(connection, draft.session_id, false));
  return {};
}

// The admission check brackets the draft check and the upsert, using the same sources, close
// generation and cancel token both times.
Status save_assistant_draft(Vault& vault, const das::AssistantDraftRecord& draft,
                            const std::vector<das::AssistantSourceVersion>& sources, std::uint64_t close_generation,
                            const std::stop_token& cancel) {
  const std::string now = now_rfc3339();
  const DraftColumns columns = TRY(draft_columns(draft));
  return with_audited_transaction(vault, [&](Connection& tx, domain::audit::AuditHead& head) -> Status {
    TRY_VOID(validate_assistant_commit(vault, tx, sources, close_generation, cancel));
    TRY_VOID(validate_draft_source(tx, draft));
    bool is_new = false;
    {
      // This must run before the upsert, after which the row would exist in either case. The inner
      // block ends the statement's lifetime before the write.
      auto exists = TRY(tx.prepare_or_error("SELECT EXISTS(SELECT 1 FROM assistant_drafts WHERE id=?1)"));
      exists.bind(1, draft.id);
      // SELECT EXISTS yields one row whether or not the draft is there, so getting none is a
      // failure and not a "no".
      if (!TRY(exists.next_row())) return std::unexpected(WorkspaceError::from_database_failure());
      is_new = TRY(row::integer(exists, 0)) == 0;
    }
    TRY_VOID(upsert_draft(tx, draft, columns, now));
    // A close or cancellation can arrive while the row is being written; an error here leaves the
    // callback before the audit event is appended.
    TRY_VOID(validate_assistant_commit(vault, tx, sources, close_generation, cancel));
    // Only a first save moves the audit head; an update leaves `head` as it was.
    if (is_new) {
      head = TRY(append_audit_event(tx, head, domain::audit::AuditEventKind::AssistantDraftCreated, std::nullopt));
    }
    return {};
  });
}

// An unknown id is a success holding an empty optional. A row that exists but fails decoding or
// validation is an error, so callers must tell the two apart.
Result<std::optional<das::AssistantDraftRecord>> query_assistant_draft(Connection& connection,
                                                                       std::string_view draft_id) {
  auto stmt = TRY(connection.prepare_or_error(
      "SELECT id, kind, session_id, source_note_version, recipient_name, recipient_organization, recipient_address, "
      "document_json, created_at, updated_at, provenance, citations\n"
      "                 FROM assistant_drafts WHERE id = ?1"));
  stmt.bind(1, draft_id);
  if (!TRY(stmt.next_row())) return std::optional<das::AssistantDraftRecord>{};
  das::AssistantDraftRecord draft = TRY(decode_draft(stmt));
  TRY_VOID(validate_draft_record(connection, draft));
  return std::optional<das::AssistantDraftRecord>(std::move(draft));
}

Result<std::optional<das::AssistantDraftRecord>> get_assistant_draft(Vault& vault, std::string_view draft_id) {
  return vault.with_connection([&](Connection& db) { return query_assistant_draft(db, draft_id); });
}

// The inner joins supply the client name and session date; a draft whose session or client row is
// gone does not appear.
Result<std::vector<das::AssistantDraftSummary>> list_assistant_drafts(Vault& vault) {
  return vault.with_connection([&](Connection& db) -> Result<std::vector<das::AssistantDraftSummary>> {
    auto rows = TRY(db.prepare_or_error(
        "SELECT d.id, d.kind, d.session_id, c.name, s.session_date, d.recipient_name, d.created_at, d.updated_at\n"
        "                 FROM assistant_drafts d\n"
        "                 JOIN sessions s ON s.id = d.session_id\n"
        "                 JOIN clients c ON c.id = s.client_id\n"
        "                 ORDER BY d.updated_at DESC"));
    std::vector<das::AssistantDraftSummary> drafts;
    while (TRY(rows.next_row())) {
      das::AssistantDraftSummary s;
      s.id = TRY(row::text(rows, 0));
      const auto kind = das::parse_draft_kind(TRY(row::text(rows, 1)));
      // One unknown kind fails the whole list instead of skipping that row.
      if (!kind) return std::unexpected(WorkspaceError::from_database_failure());
      s.kind = *kind;
      s.session_id = TRY(row::text(rows, 2));
      s.client_name = TRY(row::text(rows, 3));
      s.session_date = TRY(row::text(rows, 4));
      s.recipient_name = TRY(row::text(rows, 5));
      s.created_at = TRY(row::text(rows, 6));
      s.updated_at = TRY(row::text(rows, 7));
      drafts.push_back(std::move(s));
    }
    return drafts;
  });
}

Result<bool> delete_assistant_draft(Vault& vault, std::string_view draft_id) {
  return vault.with_write_connection([&](Connection& tx) -> Result<bool> {
    auto drop = TRY(tx.prepare_or_error("DELETE FROM assistant_drafts WHERE id = ?1"));
    drop.bind(1, draft_id);
    TRY_VOID(drop.run());
    // changes() reports on the latest write of this connection, so it has to be read straight
    // after the delete. An unknown id gives 0 and thus false.
    return tx.changes() > 0;
  });
}

// Takes the note document of the source version for its header, then swaps in the draft's body and
// adjusts the header to describe the draft.
Result<domain::notes::NoteDocument> assistant_draft_document(Vault& vault, std::string_view draft_id) {
  return vault.with_connection([&](Connection& db) -> Result<domain::notes::NoteDocument> {
    // One read transaction covers the draft, its checks and the note document, so all of them see
    // the same state of the database.
    if (db.exec("BEGIN DEFERRED") != SQLITE_OK) return std::unexpected(WorkspaceError::from_database_failure());
    // The inner lambda catches the early returns of TRY. Placed directly in the outer callback, a
    // failing TRY would skip the rollback below and leave the transaction open on the shared
    // connection.
    auto built = [&]() -> Result<domain::notes::NoteDocument> {
      const auto draft = TRY(query_assistant_draft(db, draft_id));
      if (!draft) return domain::fail(AssistantError::DraftUnavailable);
      auto document = TRY(notes::versions::query_note_document(db, draft->session_id, draft->source_note_version));
      document.document = draft->document;
      // The markers refer to the draft's citations, which the exported document does not carry.
      strip_draft_citations(document.document, draft->citations);
      domain::notes::strip_review_metadata_for_export(document.document);
      document.header.format_name = std::string(das::document_title(draft->kind));
      // The finalisation and source kind belong to the note, not to the draft, so they are
      // cleared; the link back is kept as the source note version.
      document.header.finalised.reset();
      document.header.assistant_source_note_version = draft->source_note_version;
      document.header.source_kind.reset();
      return document;
    }();
    if (!built) {
      db.rollback_if_open();
      return built;
    }
    if (db.exec("COMMIT") != SQLITE_OK) {
      db.rollback_if_open();
      return std::unexpected(WorkspaceError::from_database_failure());
    }
    return built;
  });
}

// Walks the tree depth first and edits it in place. Only Text nodes are changed, and a node
// without content ends its branch.
void strip_draft_citations(summary::EditorNode& document, const std::vector<das::AssistantCitation>& citations) {
  if (citations.empty()) return;
  if (document.kind == summary::NodeKind::Text) strip_markers(document.text, citations);
  if (!document.content) return;
  for (summary::EditorNode& child : *document.content) strip_draft_citations(child, citations);
}

}  // namespace talvorin::vault::assistant
