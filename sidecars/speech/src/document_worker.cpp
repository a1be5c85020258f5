#include "document_worker.hpp"

#include <string.h>

#include "frame_reader.hpp"
#include "stored_audio_remux.hpp"

namespace speech {
namespace {

constexpr std::string_view kFailure = "The document action could not be completed.";

// A reply written, or nothing when the action or its reply failed.
using Outcome = std::optional<Status>;

Outcome render(const Request& request, FrameWriter& writer) {
  auto rendered = render_document(request.payload, system_paper());
  if (!rendered) return std::nullopt;
  const Body body{{"payloadBytes", rendered->pdf.size()}, {"pages", rendered->pages}};
  return writer.send("pdfDocument", request.id(), body, rendered->pdf);
}

Outcome copy(const Request& request, FrameWriter& writer) {
  const auto header = nlohmann::json::parse(request.json, nullptr, false);
  if (header.is_discarded()) return std::nullopt;
  auto formatted = header.find("formatted");
  if (formatted == header.end() || !formatted->is_boolean()) return std::nullopt;
  ReplyClipboard clipboard;
  if (!copy_document(request.payload, formatted->get<bool>(), clipboard) || !clipboard.written()) return std::nullopt;
  const DocumentClipboardContents& contents = *clipboard.written();
  const std::size_t html_bytes = contents.html ? contents.html->size() : 0;
  std::vector<std::uint8_t> payload(contents.plain_text.begin(), contents.plain_text.end());
  if (contents.html) payload.insert(payload.end(), contents.html->begin(), contents.html->end());
  const Body body{
      {"payloadBytes", payload.size()}, {"plainTextBytes", contents.plain_text.size()}, {"htmlBytes", html_bytes}};
  Status sent = writer.send("documentCopied", request.id(), body, payload);
  explicit_bzero(payload.data(), payload.size());
  return sent;
}

Outcome print(Request& request, FrameWriter& writer, RecoveryKeyPrintWriting& printer) {
  auto printed = print_recovery_key(request.payload, printer);
  explicit_bzero(request.payload.data(), request.payload.size());
  if (!printed) return std::nullopt;
  return writer.send("recoveryPrinted", request.id(), Body{{"printed", *printed}});
}

Outcome remux(const Request& request, FrameWriter& writer) {
  const auto header = nlohmann::json::parse(request.json, nullptr, false);
  auto remux_request = read_remux_request(header);
  if (!remux_request || !remux_stored_audio(*remux_request)) return std::nullopt;
  return writer.send("audioRemuxed", request.id());
}

Outcome perform(Request& request, const DocumentWorkerParts& parts) {
  switch (request.type()) {
    case RequestType::RenderDocument:
      return render(request, parts.writer);
    case RequestType::CopyDocument:
      return copy(request, parts.writer);
    case RequestType::PrintRecoveryKey:
      return print(request, parts.writer, parts.printer);
    case RequestType::RemuxAudio:
      return remux(request, parts.writer);
    default:
      return std::nullopt;
  }
}

}  // namespace

void run_document_worker(const DocumentWorkerParts& parts) {
  const Body failure{{"message", kFailure}};
  auto read = read_request(parts.input);
  if (!read) {
    (void)parts.writer.send("error", "", failure);
    return;
  }
  if (!*read) return;
  Request& request = **read;
  Outcome outcome = perform(request, parts);
  if (outcome && *outcome) return;
  (void)parts.writer.send("error", request.id(), failure);
}

void run_document_worker(InputStream& input, FrameWriter& writer) {
  GtkRecoveryKeyPrinter printer;
  run_document_worker(DocumentWorkerParts{input, writer, printer});
}

}  // namespace speech
