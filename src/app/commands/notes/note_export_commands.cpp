// First: its `platform::` names are the global ones, which talvorin::platform would hide.
#include "domain/notes/notes_inputs.hpp"
#include "ondevice/document/document_runner.hpp"
//
#include "app/commands/notes/note_export_commands.hpp"

#include "app/commands/workspace_command.hpp"
#include "desktop/api/file_dialogs.hpp"
#include "domain/identifier.hpp"
#include "domain/notes/note_records.hpp"
#include "services/note_export/note_export.hpp"

namespace talvorin::app::commands::notes {
namespace {

using domain::notes::CopyNoteInput;
using domain::notes::ExportNoteInput;
using domain::notes::NoteExportResult;

Result<Json> export_note_pdf(const CommandContext& context, ExportNoteInput input) {
  // Stands before the first early return, so a refused workspace or an invalid input wipes the
  // password too. It refers to the parameter, which outlives it.
  const WipedOnExit wiped{input.password};
  auto window = TRY(enter_workspace(context));  // released before the chooser opens
  TRY_VOID(input.validate());
  std::optional<core::secret::SecretString> password;
  // Moving the text out leaves the optional engaged, so the wipe still runs on what remains in the
  // page's string.
  if (input.password) password.emplace(std::move(*input.password));
  const services::note_export::DocumentSource source{TRY(domain::validate_uuid_id(input.session_id, "Session ID")),
                                                     input.version};
  // The workspace share is handed over, not kept, so that the callee can release it before the
  // dialog.
  return export_document_pdf(context, std::move(window), source, std::move(password), "Export progress note");
}

Status copy_note(const CommandContext& context, CopyNoteInput input) {
  auto access = TRY(enter_workspace(context));
  const auto session_id = TRY(domain::validate_uuid_id(input.session_id, "Session ID"));
  // Versions count from 1, so 0 is refused here; an absent version passes.
  if (input.version && *input.version < 1)
    return std::unexpected(WorkspaceError::validation("Choose an existing note version."));
  auto vault = TRY(workspace_vault(context));
  auto exports = TRY(managed<NoteExports>(context));
  // Taken after the cheap checks and held by this frame, so each return below frees the gate
  // again.
  auto permit = exports->try_admit_copy();
  if (!permit)
    return std::unexpected(WorkspaceError::conflict("A note is already being copied. Wait for it to finish."));
  // The first call returns the stored function and the second runs it, so the worker is located
  // anew for each copy and a failure to find it ends the command.
  const ondevice::document::DocumentCommand worker{TRY(exports->locate_worker()()), {}};
  const services::note_export::DocumentSource source{session_id, input.version};
  TRY_VOID(source.validate());
  auto clipboard = exports->clipboard();
  if (!clipboard) return std::unexpected(WorkspaceError::internal("The note could not be copied. Try again."));
  // The permit and the clipboard are copied into the closure, so the gate stays busy for as long
  // as the closure lives. The vault, source, format and worker are borrowed from this frame and
  // must outlive the run.
  return on_vault(access, [&, permit, clipboard]() {
    return services::note_export::copy_note(*vault, source, input.format, worker, *clipboard);
  });
}

}  // namespace

Result<Json> export_document_pdf(const CommandContext& context, WorkspaceAccess window,
                                 const services::note_export::DocumentSource& source,
                                 std::optional<core::secret::SecretString> password, std::string_view title) {
  TRY_VOID(source.validate());
  auto vault = TRY(workspace_vault(context));
  auto dialogs = TRY(managed<desktop::api::FileDialogs>(context));
  auto exports = TRY(managed<NoteExports>(context));
  auto permit = exports->try_admit_pdf();
  if (!permit) {
    return std::unexpected(WorkspaceError::conflict("A PDF is already being exported. Finish or cancel it first."));
  }
  // Read while the caller's share is still held, as the mark to compare with once the dialog has
  // closed. The user may take any time over the dialog, and the workspace can close meanwhile.
  const std::uint64_t generation = vault->close_generation();
  // No chooser opens for a document that isn't there.
  TRY_VOID(on_vault(window, [&] { return services::note_export::require_document(*vault, source); }));
  std::string name = services::note_export::suggested_pdf_name(source.kind);
  { [[maybe_unused]] auto released = std::move(window); }
  // The closure owns all it uses, the permit included, and runs without a workspace share, so an
  // open dialog doesn't hold the workspace.
  auto chosen = TRY(core::tasks::blocking(
      [dialogs, permit, name = std::move(name), title = std::string(title)]() -> Result<std::optional<std::string>> {
        return desktop::api::choose_and_wait(*dialogs, {.title = title,
                                                        .filters = {{"PDF", {"*.pdf"}}},
                                                        .suggested_name = name,
                                                        .save = true,
                                                        .confirm_overwrite = true});
      }));
  // Dismissing the dialog is a normal answer, not an error.
  if (!chosen) return view_of(NoteExportResult::Cancelled);
  // A new share comes first and the comparison second. With generation 4 before the dialog and 5
  // now, the export is cancelled rather than run against a workspace that was closed in between.
  auto access = TRY(enter_workspace(context));
  if (vault->close_generation() != generation)
    return std::unexpected(WorkspaceError::cancelled("The workspace changed. Export the note again."));
  const std::filesystem::path file(*chosen);
  // The chosen path must be absolute and end in a file name: "note.pdf" and "/tmp/" are both
  // refused.
  if (chosen->empty() || !file.is_absolute() || !file.has_filename())
    return std::unexpected(WorkspaceError::internal("Choose a local location for the PDF."));
  const ondevice::document::DocumentCommand worker{TRY(exports->locate_worker()()), {}};
  // Mutable because the password is moved out of the captured reference's owner into the export,
  // which makes the closure good for one run.
  TRY(on_vault(access, [&, permit]() mutable {
    return services::note_export::export_pdf(*vault, source, file, std::move(password), worker);
  }));
  return view_of(NoteExportResult::Saved);
}

// The exchange sets the flag and reads its old value in one step, so of two callers at once just
// one sees false. The loser gets null and leaves the flag as the winner set it.
NoteExports::Permit NoteExports::try_admit(const std::shared_ptr<std::atomic<bool>>& busy) {
  struct Held {
    // Shares ownership of the flag, so a permit may outlive the NoteExports that gave it.
    std::shared_ptr<std::atomic<bool>> busy;
    ~Held() { busy->store(false); }
  };
  if (busy->exchange(true)) return nullptr;
  // Built in place, since a temporary Held would clear the flag when it was destroyed. The shared
  // pointer to void still runs Held's destructor.
  return std::make_shared<Held>(busy);
}

Status register_note_export_commands(CommandTable& table) {
  TRY_VOID(table.add("export_note_pdf", export_note_pdf));
  return table.add("copy_note", copy_note);
}

}  // namespace talvorin::app::commands::notes
