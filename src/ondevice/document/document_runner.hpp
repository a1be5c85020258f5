// document/: the desktop side of the document channel: the runner (this header) starts one
// `--document` worker child per action, the exchange guard bounds it in time, and
// `note_document.hpp` is the note payload those requests carry.
//
// The desktop's side of the document channel: every action (PDF render, clipboard copy,
// recovery-key print, audio remux) starts its own `--document` worker child, sends it one
// request, closes its input, reads one reply, requires a clean exit and never leaves the child
// behind. Each failure becomes the action's one sentence. Blocking calls: run them on a thread
// that may block (the blocking pool), never on the GTK main thread. No shared state.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <vector>

#include "core/ipc/workspace_error.hpp"
#include "platform/clipboard/clipboard.hpp"
#include "platform/process/child_process.hpp"
#include "core/secret/secret_bytes.hpp"
#include "ondevice/document/note_document.hpp"
#include "ondevice/worker_codec/requests.hpp"

namespace talvorin::ondevice::document {

inline constexpr std::size_t kMaxNoteJsonBytes = 147'456;

// How to start the worker executable; "--document" is added.
struct DocumentCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
};

enum class DocumentAction { CopyPlain, CopyFormatted, RenderPdf };

struct DocumentOutput {
  std::optional<std::vector<std::byte>> pdf;  // a render's PDF; nothing for a copy
};

// The worker child with piped input and output and the application's environment.
Result<::talvorin::platform::process::ChildProcess> spawn_document(const DocumentCommand& command);

// Makes sure the child has ended and is reaped; kills it when it still runs.
void stop_document_child(::talvorin::platform::process::ChildProcess& child);

// A render (the PDF bytes) or a copy (placed on `clipboard`, which a copy requires) within 30 s.
Result<DocumentOutput> execute(const DocumentCommand& command, const NoteDocument& document, DocumentAction action,
                               ::talvorin::platform::clipboard::ClipboardWriter* clipboard);

// execute() for a render, returning the PDF bytes.
Result<std::vector<std::byte>> render_with_command(const DocumentCommand& command, const NoteDocument& document);

// Sends a prepared remuxAudio request; 300 s, and `stop` ends it at once.
Status remux_with_command(const DocumentCommand& command, const worker_codec::request::RemuxAudio& request,
                          std::stop_token stop);

// Prints the 69-character key text; true when printed, false when the user dismissed the dialog
// or `stop` ended the print. The key text is wiped on every path.
Result<bool> print_recovery_with_command(const DocumentCommand& command, core::secret::SecretString key_text,
                                         std::stop_token stop);

}  // namespace talvorin::ondevice::document
