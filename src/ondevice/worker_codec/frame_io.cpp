/*
 * Moves length-prefixed frames over a worker's pipes. A request is checked and encoded, then
 * written as header and payload; a reply is read as a 4-byte length and that many header bytes,
 * then decoded. The await functions repeat that read until a final reply arrives. They leave an
 * announced payload in the pipe, so read_payload has to run before the next frame is read.
 */
#include "ondevice/worker_codec/frame_io.hpp"

#include <cerrno>

#include "core/base/try.hpp"

namespace talvorin::ondevice::worker_codec {

ProtocolResult<void> write_request(ByteWriter& pipe, std::string_view id, Request request,
                                   std::span<const std::byte> payload) {
  TRY_VOID(check_request(request, payload));
  // The request is moved only after check_request has looked at it.
  const Envelope<Request> envelope{std::string(id), kProtocolVersion, std::move(request)};
  const std::vector<std::byte> header = TRY(encode_header(envelope));
  if (auto written = pipe.write_all(header); !written) return std::unexpected(ProtocolError::io(written.error()));
  if (!payload.empty()) {
    if (auto written = pipe.write_all(payload); !written) return std::unexpected(ProtocolError::io(written.error()));
  }
  return {};
}

ProtocolResult<void> read_exact(ByteReader& pipe, std::span<std::byte> buffer) {
  // An empty buffer succeeds without touching the pipe, so reading a zero-byte payload cannot
  // block.
  while (!buffer.empty()) {
    auto n = pipe.read_some(buffer);
    if (!n) {
      // The interrupted read delivered nothing, so the same remaining span is tried again.
      if (n.error() == std::errc::interrupted) continue;
      return std::unexpected(ProtocolError::io(n.error()));
    }
    if (*n == 0) return std::unexpected(ProtocolError::early_eof());
    buffer = buffer.subspan(*n);
  }
  return {};
}

ProtocolResult<Envelope<Response>> read_bounded_response(ByteReader& pipe, std::size_t max_header_bytes) {
  std::array<std::byte, 4> prefix{};
  TRY_VOID(read_exact(pipe, prefix));
  std::uint32_t length = 0;
  // Widened before the shift, since shifting a std::byte would lose the high bits. 2C 01 00 00
  // gives 300.
  for (int i = 0; i < 4; ++i) length |= static_cast<std::uint32_t>(prefix[i]) << (8 * i);
  // Checked before any allocation, so a corrupt length cannot allocate past the bound.
  if (length == 0 || length > max_header_bytes) {
    return std::unexpected(ProtocolError::fixed("response length out of bounds"));
  }
  std::vector<std::byte> header(length);
  TRY_VOID(read_exact(pipe, header));
  return decode_response_header(std::span<const std::byte>(header));
}

ProtocolResult<Envelope<Response>> read_response(ByteReader& pipe) {
  return read_bounded_response(pipe, kMaxResponseHeaderBytes);
}

ProtocolResult<std::vector<std::byte>> read_payload(ByteReader& pipe, std::uint64_t payload_bytes) {
  // The whole announced size is allocated before the first read, so the number must have passed
  // its bounds already.
  std::vector<std::byte> payload(payload_bytes);
  TRY_VOID(read_exact(pipe, payload));
  return payload;
}

ProtocolResult<Response> await_response_with_progress(ByteReader& pipe, std::string_view id,
                                                      const ProgressCallback& on_progress) {
  for (;;) {
    Envelope<Response> reply = TRY(read_response(pipe));
    // Tested before the id comparison, which would otherwise refuse the empty id as another
    // request's.
    if (std::holds_alternative<response::Error>(reply.message) && reply.id.empty()) return std::move(reply.message);
    if (reply.id != id) return std::unexpected(ProtocolError::fixed("response for another request"));
    if (const auto* progress = std::get_if<response::Progress>(&reply.message)) {
      if (on_progress) on_progress(EngineProgress{progress->stage, progress->completed_fraction});
      // Progress never ends the wait, and no time limit applies here; a closed pipe ends it
      // through the early-eof error.
      continue;
    }
    return std::move(reply.message);
  }
}

ProtocolResult<Response> await_response(ByteReader& pipe, std::string_view id, const StageCallback& on_stage) {
  // Capturing on_stage by reference works because the callback is used only during this call.
  return await_response_with_progress(pipe, id, [&](const EngineProgress& progress) {
    if (on_stage) on_stage(progress.stage);
  });
}

}  // namespace talvorin::ondevice::worker_codec
