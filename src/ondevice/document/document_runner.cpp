/*
 * Render, copy, remux and print take one path: check the input, spawn a child, run
 * exchange_document() under an ExchangeGuard that holds the time limit and stop token, wait for
 * the exit, and stop a child that may still run. Header and payload come through the same pipe, so
 * a payload must be read after exchange_document() and at exactly the announced size. Helpers
 * report failure as an empty value or protocol error, and the public functions turn it into the
 * user's sentence. A cancelled read looks like any pipe error, so remux and print ask the guard
 * why it ended.
 */
#include "ondevice/document/document_runner.hpp"

#include <chrono>
#include <cstring>
#include <variant>

#include "domain/backup/recovery_key.hpp"
#include "ondevice/document/exchange_guard.hpp"
#include "ondevice/worker_codec/envelope.hpp"
#include "ondevice/worker_codec/frame_io.hpp"

namespace talvorin::ondevice::document {
namespace {

using namespace std::chrono_literals;
using platform::process::ChildProcess;
using worker_codec::Envelope;
using worker_codec::ProtocolError;
using worker_codec::ProtocolResult;
using worker_codec::Response;
namespace rq = worker_codec::request;
namespace rs = worker_codec::response;

constexpr std::string_view kRenderFailed = "The PDF could not be created. Try again.";
constexpr std::string_view kCopyFailed = "The note could not be copied. Try again.";
constexpr std::string_view kRemuxFailed = "The session audio could not be exported. Try again.";
constexpr std::string_view kPrintFailed = "The recovery key could not be printed. Try again.";
constexpr std::string_view kTooLarge = "This note is too large to export.";
constexpr std::string_view kExportCancelled = "The client export was cancelled.";
constexpr std::string_view kExchangeFailed = "The native document action could not be completed.";
constexpr std::string_view kStartFailed = "The native document action could not be started.";
// Covers the whole exchange of a render or copy, from sending the request to the child's exit.
constexpr auto kNoteLimit = 30s;
constexpr auto kRemuxLimit = 300s;
// Starts only when the print reply has arrived; the wait for the reply itself has no limit.
constexpr auto kPrintExitLimit = 30s;

WorkspaceError internal(std::string_view message) { return WorkspaceError::internal(std::string(message)); }

// A view, not a copy: the text must outlive the returned span.
std::span<const std::byte> bytes_of(std::string_view text) {
  return std::as_bytes(std::span(text.data(), text.size()));
}

// Writes the one request, closes the child's input and reads the reply header; the child's
// output is left at the reply's payload.
ProtocolResult<Envelope<Response>> exchange_document(ChildProcess& child, ExchangeGuard& guard, std::string_view id,
                                                     worker_codec::Request request,
                                                     std::span<const std::byte> payload) {
  // Both pipes must still be open, so a child serves one exchange: its input is closed below.
  if (child.stdin_fd() < 0 || child.stdout_fd() < 0) {
    return std::unexpected(ProtocolError::fixed("document child has no pipes"));
  }
  {
    // The inner scope ends the writer before its descriptor is closed.
    GuardedWriter input(child.stdin_fd(), guard);
    TRY_VOID(worker_codec::write_request(input, id, std::move(request), payload));
  }
  // The child sees end of file here and can tell that no more input follows.
  child.close_stdin();
  GuardedReader output(child.stdout_fd(), guard);
  auto envelope = worker_codec::read_response(output);
  // The reply must repeat the request's id, or it is refused even if it is otherwise well formed.
  if (envelope && envelope->id != id) return std::unexpected(ProtocolError::fixed("response for another request"));
  return envelope;
}

// An empty status, from the time limit, a stop or a failed wait, counts as unclean just as a
// failing exit code does.
bool clean_exit(ExchangeGuard& guard, ChildProcess& child) {
  const auto status = guard.wait_exit(child);
  return status && status->success();
}

// Reads exactly `size` payload bytes into a buffer that is wiped when released.
std::optional<core::secret::SecretBytes> read_wiped(ChildProcess& child, ExchangeGuard& guard, std::uint64_t size) {
  core::secret::SecretBytes buffer(static_cast<std::size_t>(size));
  GuardedReader output(child.stdout_fd(), guard);
  // Output that ends early gives nothing rather than a partly filled buffer.
  if (!worker_codec::read_exact(output, std::as_writable_bytes(buffer.span()))) return std::nullopt;
  return buffer;
}

// The announced size sets the buffer, which must be filled completely and begin with the PDF
// signature.
std::optional<std::vector<std::byte>> receive_pdf(ChildProcess& child, ExchangeGuard& guard,
                                                  const rs::PdfDocument& reply) {
  std::vector<std::byte> pdf(static_cast<std::size_t>(reply.payload_bytes));
  GuardedReader output(child.stdout_fd(), guard);
  if (!worker_codec::read_exact(output, pdf)) return std::nullopt;
  static constexpr char kSignature[] = "%PDF-";
  // The size test comes first so that memcmp() never reads beyond a shorter buffer.
  if (pdf.size() < 5 || std::memcmp(pdf.data(), kSignature, 5) != 0) return std::nullopt;
  return pdf;
}

// The payload is the plain text followed directly by the HTML. With plain_text_bytes 5 and a
// 12-byte payload, the first 5 bytes are the text and the other 7 the HTML.
std::optional<platform::clipboard::ClipboardContents> receive_copy(ChildProcess& child, ExchangeGuard& guard,
                                                                   const rs::DocumentCopied& reply, bool formatted) {
  // HTML must be present exactly when it was asked for; a plain copy that brings HTML is refused
  // too.
  if ((reply.html_bytes > 0) != formatted) return std::nullopt;
  auto payload = read_wiped(child, guard, reply.payload_bytes);
  if (!payload) return std::nullopt;
  const std::string_view all(reinterpret_cast<const char*>(payload->data()), payload->size());
  // The contents get their own copies, since the view points into payload, which is released on
  // return.
  platform::clipboard::ClipboardContents contents{
      core::secret::SecretString::copy_of(all.substr(0, reply.plain_text_bytes)), std::nullopt};
  if (formatted) contents.html = core::secret::SecretString::copy_of(all.substr(reply.plain_text_bytes));
  return contents;
}

// The timed steps of a render or copy; nothing on any failure.
std::optional<DocumentOutput> render_or_copy(ChildProcess& child, DocumentAction action, std::string_view json,
                                             platform::clipboard::ClipboardWriter* clipboard) {
  // The empty stop token means a render or copy can end by its time limit but not by cancellation.
  ExchangeGuard guard(kNoteLimit, {});
  const bool render = action == DocumentAction::RenderPdf;
  const bool formatted = action == DocumentAction::CopyFormatted;
  worker_codec::Request request = render ? worker_codec::Request(rq::RenderDocument{json.size()})
                                         : worker_codec::Request(rq::CopyDocument{json.size(), formatted});
  auto envelope = exchange_document(child, guard, "document", std::move(request), bytes_of(json));
  if (!envelope) return std::nullopt;
  DocumentOutput output;
  std::optional<platform::clipboard::ClipboardContents> copied;
  // The reply kind must fit the action: a PDF in answer to a copy, or a copy in answer to a
  // render, falls through to the failure branch.
  if (const auto* pdf = std::get_if<rs::PdfDocument>(&envelope->message); pdf && render) {
    output.pdf = receive_pdf(child, guard, *pdf);
    if (!output.pdf) return std::nullopt;
  } else if (const auto* copy = std::get_if<rs::DocumentCopied>(&envelope->message); copy && !render) {
    copied = receive_copy(child, guard, *copy, formatted);
    if (!copied) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // The exit is checked before the clipboard is written, so a worker that replies and then fails
  // leaves the clipboard as it was.
  if (!clean_exit(guard, child)) return std::nullopt;
  child.close_stdout();
  // The clipboard stays with this process: the worker has gone, its copy must not go with it.
  if (copied && (!clipboard || !clipboard->write(std::move(*copied)))) return std::nullopt;
  return output;
}

}  // namespace

Result<ChildProcess> spawn_document(const DocumentCommand& command) {
  platform::process::SpawnOptions options;
  options.program = command.program;
  options.args = command.args;
  options.args.emplace_back("--document");
  options.env_mode = platform::process::EnvMode::Inherit;
  options.stderr_to_null = true;
  auto child = ChildProcess::spawn(options);
  if (!child) return std::unexpected(internal(kStartFailed));
  return std::move(*child);
}

// try_wait() reaps a child that has already ended. Otherwise the child is killed and given 30
// seconds; if it is still there, it is killed again and waited for without a limit.
void stop_document_child(ChildProcess& child) {
  if (child.try_wait()) return;
  child.kill();
  if (child.wait_for(30s)) return;
  child.kill();
  child.wait();
}

Result<DocumentOutput> execute(const DocumentCommand& command, const NoteDocument& document, DocumentAction action,
                               platform::clipboard::ClipboardWriter* clipboard) {
  const std::string_view sentence = action == DocumentAction::RenderPdf ? kRenderFailed : kCopyFailed;
  auto json = document.serialize();
  if (!json) return std::unexpected(internal(sentence));
  // Checked before a child is started; this is the one failure here that gets a validation error
  // with its own sentence.
  if (json->size() > kMaxNoteJsonBytes) return std::unexpected(WorkspaceError::validation(std::string(kTooLarge)));
  auto child = spawn_document(command);
  if (!child) return std::unexpected(internal(sentence));
  auto output = render_or_copy(*child, action, json->view(), clipboard);
  // Runs after success and failure alike, because render_or_copy() returns early without cleaning
  // up.
  stop_document_child(*child);
  if (!output) return std::unexpected(internal(sentence));
  return std::move(*output);
}

Result<std::vector<std::byte>> render_with_command(const DocumentCommand& command, const NoteDocument& document) {
  auto output = TRY(execute(command, document, DocumentAction::RenderPdf, nullptr));
  if (!output.pdf) return std::unexpected(internal(kRenderFailed));
  return std::move(*output.pdf);
}

Status remux_with_command(const DocumentCommand& command, const rq::RemuxAudio& request, std::stop_token stop) {
  const auto cancelled = [] { return std::unexpected(WorkspaceError::cancelled(std::string(kExportCancelled))); };
  if (stop.stop_requested()) return cancelled();
  auto child = spawn_document(command);
  if (!child) return std::unexpected(internal(kRemuxFailed));
  ExchangeGuard guard(kRemuxLimit, stop);
  // The lambda gathers the early returns into one result, so the cleanup below covers them all.
  Status result = [&]() -> Status {
    auto envelope = exchange_document(*child, guard, "audio-export", request, {});
    if (!envelope) {
      // The envelope's error does not tell a stop or a timeout from a broken pipe; the guard keeps
      // the reason.
      if (guard.ended() == GuardEnd::Cancelled) return cancelled();
      if (guard.ended() == GuardEnd::TimedOut) return std::unexpected(internal(kRemuxFailed));
      return std::unexpected(internal(kExchangeFailed));
    }
    // The remux reply has no payload to read, so the output is closed before the exit is awaited.
    child->close_stdout();
    if (!std::holds_alternative<rs::AudioRemuxed>(envelope->message)) return std::unexpected(internal(kRemuxFailed));
    const auto status = guard.wait_exit(*child);
    if (!status && guard.ended() == GuardEnd::Cancelled) return cancelled();
    if (!status || !status->success()) return std::unexpected(internal(kRemuxFailed));
    return {};
  }();
  // On success wait_exit() has already reaped the child, so only failures need this.
  if (!result) stop_document_child(*child);
  return result;
}

Result<bool> print_recovery_with_command(const DocumentCommand& command, core::secret::SecretString key_text,
                                         std::stop_token stop) {
  const auto failed = [] { return std::unexpected(internal(kPrintFailed)); };
  // Decoding serves only as a check and is given a clone, because the text itself is still to be
  // sent. A malformed key never reaches a child.
  if (!domain::backup::recovery_key::RecoveryKey::decode(key_text.clone())) return failed();
  if (stop.stop_requested()) return false;
  auto child = spawn_document(command);
  if (!child) return failed();
  // No time limit at first, as the print dialog may stay open for as long as the user likes.
  ExchangeGuard guard(std::nullopt, stop);
  Result<bool> result = [&]() -> Result<bool> {
    auto envelope = exchange_document(*child, guard, "recovery-print", rq::PrintRecoveryKey{key_text.size()},
                                      bytes_of(key_text.view()));
    // Comes before the envelope test so that a stop gives false instead of the print error.
    if (guard.ended() == GuardEnd::Cancelled) return false;
    if (!envelope) return failed();
    const auto* printed = std::get_if<rs::RecoveryPrinted>(&envelope->message);
    if (!printed) return failed();
    // The user's part is over once the reply is in, so the child now has 30 seconds to exit.
    guard.limit_remaining(kPrintExitLimit);
    const auto status = guard.wait_exit(*child);
    if (!status && guard.ended() == GuardEnd::Cancelled) return false;
    if (!status || !status->success()) return failed();
    return printed->printed;
  }();
  const bool reaped = child->try_wait().has_value();
  if (!reaped) stop_document_child(*child);
  return result;
}

}  // namespace talvorin::ondevice::document
