// First: its `platform::` names are the global ones, which talvorin::platform would hide.
#include "ondevice/document/document_runner.hpp"
//
#include "services/note_export/note_export.hpp"

#include <unistd.h>

#include <cctype>
#include <cerrno>

#include "core/base/try.hpp"
#include "domain/identifier.hpp"
#include "domain/uuid.hpp"
#include "services/chosen_file/private_file.hpp"
#include "services/note_export/pdf_protection.hpp"
#include "vault/assistant/drafts.hpp"
#include "vault/audit/activity_log.hpp"
#include "vault/notes/note_document.hpp"
#include "vault/time_text.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::note_export {
namespace {

namespace fs = std::filesystem;

WorkspaceError not_saved() { return WorkspaceError::internal("The PDF could not be saved. Choose another location."); }

// Keeps the code of the failed record but words the message around what has already happened, so
// `what` has to be a sentence without its full stop: "The PDF was saved" runs on into ", but its
// activity record could not be verified."
WorkspaceError unrecorded(const WorkspaceError& cause, std::string_view what) {
  return WorkspaceError(cause.code(), std::string(what) +
                                          ", but its activity record could not be verified. Unlock the workspace "
                                          "before continuing.");
}

// Validation comes before the kind is looked at, so a draft carrying version 0 is refused although
// a draft's version is otherwise ignored.
Result<domain::notes::NoteDocument> read_note(vault::Vault& vault, const DocumentSource& source) {
  TRY_VOID(source.validate());
  if (source.kind == DocumentKind::AssistantDraft) return vault::assistant::assistant_draft_document(vault, source.id);
  return vault::notes::versions::note_document(vault, source.id, source.version);
}

// Called once the copy or the save has happened: a failure here reports an action that stands, it
// does not undo it.
Status record(vault::Vault& vault, const domain::audit::AuditEvent& event, std::string_view done) {
  if (auto recorded = vault::audit::activity_log::record_activity(vault, event); !recorded) {
    return std::unexpected(unrecorded(recorded.error(), done));
  }
  return {};
}

// The rendered bytes moved into a wiping buffer; the worker's buffer is wiped.
core::secret::SecretBytes take_pdf(std::vector<std::byte>& rendered) {
  const std::span<std::uint8_t> bytes(reinterpret_cast<std::uint8_t*>(rendered.data()), rendered.size());
  auto out = core::secret::SecretBytes::copy_of(bytes);
  // The span still covers the vector's own memory, so the wipe belongs after the copy and before
  // `clear()`, which only sets the size to 0 and would leave the note's bytes in the allocation.
  core::secret::wipe(bytes);
  rendered.clear();
  return out;
}

}  // namespace

Status DocumentSource::validate() const {
  if (version && *version < 1) return std::unexpected(WorkspaceError::validation("Choose an existing note version."));
  TRY(domain::validate_uuid_id(id, "Document ID"));
  return {};
}

Result<domain::audit::AuditEvent> DocumentSource::audit(std::int64_t now_ms, bool is_export) const {
  const auto object = domain::Uuid::parse(id);
  if (!object) return std::unexpected(WorkspaceError::validation("Choose an available document."));
  // A nil UUID is well formed and gets past the parse, so it needs this check of its own.
  if (now_ms < 0 || object->is_nil()) {
    return std::unexpected(WorkspaceError::internal("The document activity record could not be created."));
  }
  using domain::audit::AuditEventKind;
  if (kind == DocumentKind::AssistantDraft) {
    return domain::audit::AuditEvent{now_ms, std::nullopt, AuditEventKind::AssistantDraftExported};
  }
  return domain::audit::AuditEvent{now_ms, *object,
                                   is_export ? AuditEventKind::NoteExported : AuditEventKind::NoteCopied};
}

Status copy_note(vault::Vault& vault, const DocumentSource& source, domain::notes::CopyNoteFormat format,
                 const ondevice::document::DocumentCommand& worker,
                 ::talvorin::platform::clipboard::ClipboardWriter& clipboard) {
  const auto note = TRY(read_note(vault, source));
  const auto action = format == domain::notes::CopyNoteFormat::Formatted
                          ? ondevice::document::DocumentAction::CopyFormatted
                          : ondevice::document::DocumentAction::CopyPlain;
  // A failure in the worker or at the clipboard returns here, so no activity entry claims a copy
  // that was not made.
  TRY(ondevice::document::execute(worker, ondevice::document::from_note(note), action, &clipboard));
  const auto event = TRY(source.audit(vault::now_unix_ms(), false));
  return record(vault, event, "The document was copied");
}

std::string suggested_pdf_name(DocumentKind kind) {
  return std::string(kind == DocumentKind::AssistantDraft ? kDraftPdfStem : kPdfStem) + std::string(kPdfExtension);
}

Status require_document(vault::Vault& vault, const DocumentSource& source) {
  const auto note = read_note(vault, source);
  if (!note) return std::unexpected(note.error());
  return {};
}

Result<fs::path> write_exported_document(vault::Vault& vault, const DocumentSource& source, const fs::path& file,
                                         std::span<const std::uint8_t> pdf) {
  // Formed before the file is touched, so an id that does not parse, a nil id or a negative time
  // ends the export with nothing written.
  const auto event = TRY(source.audit(vault::now_unix_ms(), true));
  // "/home/a/note.pdf" passes; "note.pdf" is relative and "/home/a/" has no file name, so both end
  // as not saved.
  if (!file.is_absolute() || !file.has_filename()) return std::unexpected(not_saved());
  // The save dialog has asked before a file of that name is replaced: the chosen file is the one
  // written, in place, and no other name is touched.
  if (!chosen_file::write_private_file_without_staging(file, pdf)) return std::unexpected(not_saved());
  // When the record fails the caller gets an error and no path, yet the written file stays where
  // it is.
  TRY_VOID(record(vault, event, "The PDF was saved"));
  return file;
}

Result<fs::path> export_pdf(vault::Vault& vault, const DocumentSource& source, const fs::path& file,
                            std::optional<core::secret::SecretString> password,
                            const ondevice::document::DocumentCommand& worker) {
  const auto note = TRY(read_note(vault, source));
  auto rendered = TRY(ondevice::document::render_with_command(worker, ondevice::document::from_note(note)));
  auto pdf = take_pdf(rendered);
  if (password) {
    // The result is held without TRY because an early return would skip the two steps below. The
    // password and the unprotected PDF are dropped first, and only then may a failure leave the
    // function. On success `pdf` holds the encrypted bytes, so the write takes the same buffer
    // with or without a password.
    auto protected_pdf = encrypt_pdf(pdf.span(), *password);
    password.reset();
    pdf.clear();
    pdf = TRY(std::move(protected_pdf));
  }
  return write_exported_document(vault, source, file, pdf.span());
}

}  // namespace talvorin::services::note_export
