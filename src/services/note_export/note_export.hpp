// note_export/: a session's note, or an assistant draft, taken out of the workspace, as a copy
// on the clipboard (plain text, or plain text with an HTML rendition) or as a PDF written into a
// folder the clinician chose, optionally protected by a password. Each reads the document
// through its store (notes, or the assistant's drafts), has
// the document worker (one child per action) render or prepare it, and leaves one activity
// entry. A PDF is saved in place as the file the clinician chose (offered as the client, the
// session date and "progress note"); the save dialog asks before an existing file is replaced.
//
// Blocking calls: run them on the blocking pool under the caller's workspace access. The
// single-flight gates belong to the commands. The PDF bytes and the password live in wiping
// buffers and are gone when a call returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/ipc/workspace_error.hpp"
#include "core/secret/secret_bytes.hpp"
#include "domain/audit/audit.hpp"
#include "domain/notes/note_records.hpp"
#include "ondevice/document/document_runner.hpp"
#include "vault/vault.hpp"

namespace talvorin::services::note_export {

inline constexpr std::string_view kPdfStem = "Progress note";
inline constexpr std::string_view kDraftPdfStem = "Assistant draft";
inline constexpr std::string_view kPdfExtension = ".pdf";

enum class DocumentKind { Note, AssistantDraft };

// The file name a save dialog offers: "Progress note.pdf" or "Assistant draft.pdf". No client's
// name goes into it: a file name shows in every listing of its folder.
std::string suggested_pdf_name(DocumentKind kind);

// Which document a copy or export reads: a session's current note, one finalised version, or
// an assistant draft (`id` is then the draft's id and `version` is unused).
struct DocumentSource {
  std::string id;
  std::optional<std::int64_t> version;
  DocumentKind kind = DocumentKind::Note;

  static DocumentSource draft(std::string draft_id) {
    return {std::move(draft_id), std::nullopt, DocumentKind::AssistantDraft};
  }

  // A given version is 1 or more; the id is a UUID (label "Document ID").
  Status validate() const;
  // The activity entry of a copy (note_copied) or an export (note_exported) at `now_ms`. A
  // draft leaves assistant_draft_exported for both: either way its text left the workspace,
  // and the entry names the workspace, never the draft.
  Result<domain::audit::AuditEvent> audit(std::int64_t now_ms, bool is_export) const;
};

// Reads the document, has the worker prepare it in `format` and places it on `clipboard`, then
// records note_copied. Once the clipboard holds the note, a failed record still fails the call.
Status copy_note(vault::Vault& vault, const DocumentSource& source, domain::notes::CopyNoteFormat format,
                 const ondevice::document::DocumentCommand& worker,
                 ::talvorin::platform::clipboard::ClipboardWriter& clipboard);

// Reads the document only to know it is there: an unknown one is refused before a chooser opens
// (the export reads it again, and refuses it then too).
Status require_document(vault::Vault& vault, const DocumentSource& source);

// Reads and renders the note, protects it when a password is given and writes it as a new file
// at `file` (an absolute path; ".pdf" is added when missing); returns the file written.
Result<std::filesystem::path> export_pdf(vault::Vault& vault, const DocumentSource& source,
                                         const std::filesystem::path& file,
                                         std::optional<core::secret::SecretString> password,
                                         const ondevice::document::DocumentCommand& worker);

// The file step of an export: forms the activity entry first, writes the bytes into `file` in
// place (owner-only, a regular file with one link, never through a link), then records the entry.
Result<std::filesystem::path> write_exported_document(vault::Vault& vault, const DocumentSource& source,
                                                      const std::filesystem::path& file,
                                                      std::span<const std::uint8_t> pdf);

}  // namespace talvorin::services::note_export
