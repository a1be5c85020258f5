// `copy_note` and `export_note_pdf`: a session's note on the clipboard, or as a PDF (with an
// optional password) in a folder the clinician chooses. At most one copy and at most one PDF
// export run at a time in the process; the PDF export's permit is held from before the folder
// chooser opens until its file is written or it fails, so a second one is refused at once.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/commands/command_table.hpp"
#include "app/commands/workspace_command.hpp"
#include "core/ipc/workspace_error.hpp"
#include "core/secret/secret_bytes.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "services/note_export/note_export.hpp"

namespace talvorin::app::commands::notes {

// Where the speech worker is, the clipboard copies go to, and the two single-flight gates.
// Shared by the commands' calls; any thread.
class NoteExports {
 public:
  NoteExports(std::function<Result<std::filesystem::path>()> locate_worker,
              std::shared_ptr<::talvorin::platform::clipboard::ClipboardWriter> clipboard)
      : locate_worker_(std::move(locate_worker)), clipboard_(std::move(clipboard)) {}

  // Released when the last copy is dropped.
  using Permit = std::shared_ptr<void>;
  // Never wait; none while another holds the permit.
  Permit try_admit_pdf() { return try_admit(pdf_busy_); }
  Permit try_admit_copy() { return try_admit(copy_busy_); }

  const std::function<Result<std::filesystem::path>()>& locate_worker() const { return locate_worker_; }
  const std::shared_ptr<::talvorin::platform::clipboard::ClipboardWriter>& clipboard() const { return clipboard_; }

 private:
  static Permit try_admit(const std::shared_ptr<std::atomic<bool>>& busy);

  std::function<Result<std::filesystem::path>()> locate_worker_;
  std::shared_ptr<::talvorin::platform::clipboard::ClipboardWriter> clipboard_;
  std::shared_ptr<std::atomic<bool>> pdf_busy_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> copy_busy_ = std::make_shared<std::atomic<bool>>(false);
};

// The password as the page sent it is wiped on every way out of an export command.
struct WipedOnExit {
  std::optional<std::string>& text;
  ~WipedOnExit() {
    if (text) core::secret::wipe(*text);
  }
};

// A note or a draft as a PDF where the clinician saves it: the save dialog titled `title` offers
// the document's name; `window`, the caller's workspace access, is released before it opens. The
// PDF permit is held from before the dialog until the file is written or the export fails.
Result<Json> export_document_pdf(const CommandContext& context, WorkspaceAccess window,
                                 const services::note_export::DocumentSource& source,
                                 std::optional<core::secret::SecretString> password, std::string_view title);

Status register_note_export_commands(CommandTable& table);

}  // namespace talvorin::app::commands::notes
