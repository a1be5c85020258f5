/*
 * Serves one request per run: it reads a single request, performs the matching document action and
 * writes the reply through the frame writer. Each action returns an Outcome that is empty when the
 * work failed and otherwise holds the status of the send. run_document_worker answers both kinds
 * of failure with the same general message, so the reason does not reach the other side.
 */
#include "documents/document_worker.hpp"

#include <string.h>

#include "documents/stored_audio_remux.hpp"
#include "frames/frame_reader.hpp"

namespace speech::documents {
namespace {

constexpr std::string_view kFailure = "The document action could not be completed.";

// A reply written, or nothing when the action or its reply failed.
using Outcome = std::optional<frames::Status>;

Outcome render(const frames::Request& request, frames::FrameWriter& writer) {
  auto rendered = render_document(request.payload, system_paper());
  if (!rendered) return std::nullopt;
  const frames::response::PdfDocument reply{rendered->pdf.size(), static_cast<std::uint64_t>(rendered->pages)};
  return writer.send(request.id(), reply, rendered->pdf);
}

Outcome copy(const frames::Request& request, frames::FrameWriter& writer) {
  const auto copy_request = request.decode<frames::request::CopyDocument>();
  if (!copy_request) return std::nullopt;
  ReplyClipboard clipboard;
  // A successful copy must also have left contents in the clipboard, since they are dereferenced
  // next.
  if (!copy_document(request.payload, copy_request->formatted, clipboard) || !clipboard.written()) return std::nullopt;
  const DocumentClipboardContents& contents = *clipboard.written();
  const std::size_t html_bytes = contents.html ? contents.html->size() : 0;
  std::vector<std::uint8_t> payload(contents.plain_text.begin(), contents.plain_text.end());
  // Both flavours share one payload with no separator, plain text first; the reader splits it by
  // the sizes in the reply. Plain text of 5 bytes and HTML of 20 give 25, 5 and 20, and a plain
  // copy reports 0 for the HTML.
  if (contents.html) payload.insert(payload.end(), contents.html->begin(), contents.html->end());
  const frames::response::DocumentCopied reply{payload.size(), contents.plain_text.size(), html_bytes};
  frames::Status sent = writer.send(request.id(), reply, payload);
  // Clears the note text once the send has returned, whatever its status. A plain memset before
  // destruction could be optimised away.
  explicit_bzero(payload.data(), payload.size());
  return sent;
}

Outcome print(frames::Request& request, frames::FrameWriter& writer, RecoveryKeyPrintWriting& printer) {
  auto printed = print_recovery_key(request.payload, printer);
  // Comes before the result check so that the key is cleared from the payload after a failed print
  // too; this is why the request is taken as non-const.
  explicit_bzero(request.payload.data(), request.payload.size());
  if (!printed) return std::nullopt;
  return writer.send(request.id(), frames::response::RecoveryPrinted{*printed});
}

Outcome remux(const frames::Request& request, frames::FrameWriter& writer) {
  const auto header = nlohmann::json::parse(request.json, nullptr, false);
  auto remux_request = frames::read_record<frames::request::RemuxAudio>(header);
  if (!remux_request || !remux_stored_audio(*remux_request)) return std::nullopt;
  return writer.send(request.id(), frames::response::AudioRemuxed{});
}

Outcome perform(frames::Request& request, const DocumentWorkerParts& parts) {
  switch (request.type()) {
    case frames::RequestType::RenderDocument:
      return render(request, parts.writer);
    case frames::RequestType::CopyDocument:
      return copy(request, parts.writer);
    case frames::RequestType::PrintRecoveryKey:
      return print(request, parts.writer, parts.printer);
    case frames::RequestType::RemuxAudio:
      return remux(request, parts.writer);
    default:
      // Other request types get the general failure reply.
      return std::nullopt;
  }
}

}  // namespace

void run_document_worker(const DocumentWorkerParts& parts) {
  const frames::response::Error failure{std::string(kFailure)};
  auto read = frames::read_request(parts.input);
  if (!read) {
    (void)parts.writer.send("", failure);
    return;
  }
  // No request was read and there was no error, so there is nothing to answer.
  if (!*read) return;
  frames::Request& request = **read;
  Outcome outcome = perform(request, parts);
  // A reply whose send failed also falls through, and the failure message is then tried on the
  // same writer.
  if (outcome && *outcome) return;
  (void)parts.writer.send(request.id(), failure);
}

void run_document_worker(frames::InputStream& input, frames::FrameWriter& writer) {
  // Lives on this frame because the parts only need it until the call below returns.
  GtkRecoveryKeyPrinter printer;
  run_document_worker(DocumentWorkerParts{input, writer, printer});
}

}  // namespace speech::documents
