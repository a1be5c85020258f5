/*
 * Builds a note as a document with a filled header, either from a stored finalised version or from
 * the working note. query_note_document chooses between the two and reads the records, while
 * document_with_header assembles both kinds in the same way. note_document wraps that query in a
 * read transaction; a caller using query_note_document directly has to provide its own if it needs
 * one consistent state.
 */
#include "vault/notes/note_document.hpp"

#include "core/base/try.hpp"
#include "domain/identifier.hpp"
#include "domain/notes/note_evidence.hpp"
#include "vault/clients/clients.hpp"
#include "vault/notes/note_versions.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/vault.hpp"
#include "vault/workspace/settings.hpp"

namespace talvorin::vault::notes::versions {
namespace {

namespace dn = domain::notes;

// Client leaves the switch by break and shares the final return, which also covers a value outside
// the enum.
std::string_view document_person_label(domain::notes::PersonTerm term) {
  using domain::notes::PersonTerm;
  switch (term) {
    case PersonTerm::Patient:
      return "patient";
    case PersonTerm::ServiceUser:
      return "service user";
    case PersonTerm::Client:
      break;
  }
  return "client";
}

// The header's finalised field is left unset here, so a working note goes out without it and
// version_document fills it in afterwards.
dn::NoteDocument document_with_header(const domain::client::ClientRecord& client,
                                      const domain::session::SessionRecord& session,
                                      domain::notes::ClinicianProfile clinician,
                                      const domain::notes::NoteFormat& format, domain::notes::summary::EditorNode body,
                                      std::optional<domain::notes::summary::SummarySourceKind> source_kind) {
  dn::NoteDocument out;
  auto& header = out.header;
  header.clinician = std::move(clinician);
  header.person_label = std::string(document_person_label(format.person_term));
  header.person_name = client.name;
  header.reference = client.reference;
  header.session_date = session.date;
  header.session_type = session.type;
  header.duration_seconds = session.duration_seconds;
  header.format_name = format.name;
  header.source_kind = source_kind;
  out.document = std::move(body);
  // Strips the copy held in out, so the stored note keeps its review metadata. Both kinds of
  // document pass through this step.
  domain::notes::strip_review_metadata_for_export(out.document);
  return out;
}

// Only NotFound gets the new wording; other errors pass through unchanged, so a database failure
// is not reported as a deleted client.
Result<domain::client::ClientRecord> document_client(Connection& connection,
                                                     const domain::session::SessionRecord& session) {
  auto client = clients::query_single_client(connection, session.client_id);
  if (!client && client.error().code() == WorkspaceErrorCode::NotFound) {
    return std::unexpected(WorkspaceError::not_found("This client may have been deleted."));
  }
  return client;
}

}  // namespace

// The clinician, format and text come from the version itself, but the name, reference and session
// details come from the records passed in. A client renamed after finalising therefore appears
// under the new name.
dn::NoteDocument version_document(const domain::client::ClientRecord& client,
                                  const domain::session::SessionRecord& session, const dn::NoteVersion& version) {
  auto out = document_with_header(client, session, version.info.finalised_by, version.format, version.document,
                                  version.source_kind);
  out.header.finalised = dn::DocumentFinalisation{version.info.version, version.info.finalised_at};
  return out;
}

Result<dn::NoteDocument> query_note_document(Connection& connection, std::string_view session_id_text,
                                             std::optional<std::int64_t> version) {
  const std::string session_id = TRY(domain::validate_uuid_id(session_id_text, "Session ID"));
  if (version && *version < 1) return std::unexpected(WorkspaceError::validation("Choose an existing note version."));
  const auto session = TRY(sessions::query_single_session(connection, session_id));
  // With no version asked for, a finalised note selects its own version: one finalised at version
  // 3 is read as if 3 had been requested. Otherwise version stays empty and the working note is
  // used.
  if (!version) {
    if (const auto* finalised = std::get_if<domain::session::NoteFinalised>(&session.note_status))
      version = finalised->version;
  }
  if (version) {
    const auto stored = TRY(read_version(connection, session_id, *version));
    const auto client = TRY(document_client(connection, session));
    return version_document(client, session, stored);
  }
  auto working = TRY(working_note(connection, session));
  // A working note has no finaliser yet, so the profile comes from the current settings.
  auto clinician = TRY(workspace::query_settings(connection)).profile;
  const auto client = TRY(document_client(connection, session));
  return document_with_header(client, session, std::move(clinician), working.format, std::move(working.document),
                              working.source_kind);
}

Result<dn::NoteDocument> note_document(Vault& vault, std::string_view session_id, std::optional<std::int64_t> version) {
  return vault.with_connection([&](Connection& db) -> Result<dn::NoteDocument> {
    // One read transaction: the session, the note and the client are read as one state.
    TRY_VOID(db.exec_or_error("BEGIN DEFERRED"));
    auto document = query_note_document(db, session_id, version);
    // The transaction must be closed on failure too, or the next BEGIN on this connection would
    // fail. The rollback's result is ignored so that the query's error reaches the caller.
    if (!document) {
      [[maybe_unused]] auto rolled_back = db.exec_or_error("ROLLBACK");
      return document;
    }
    // A failed COMMIT can leave the transaction open, hence the rollback; the document already
    // read is then dropped and an error returned.
    if (auto committed = db.exec_or_error("COMMIT"); !committed) {
      [[maybe_unused]] auto rolled_back = db.exec_or_error("ROLLBACK");
      return std::unexpected(WorkspaceError::from_database_failure());
    }
    return document;
  });
}

}  // namespace talvorin::vault::notes::versions
