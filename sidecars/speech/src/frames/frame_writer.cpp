/*
 * Turns a reply into one frame and writes it to a descriptor. send has encode_response_header
 * build and size-check the JSON text, puts a 4-byte length before it and the payload after it,
 * then hands the finished buffer to write_all. A reply that fails to encode leaves no bytes on the
 * descriptor.
 */
#include "frames/frame_writer.hpp"

#include <cerrno>
#include <cmath>
#include <unistd.h>
#include <vector>

#include "frames/request.hpp"
#include "protocol/envelope.hpp"

namespace speech::frames {
namespace {

// JSON has no form for NaN or infinity and the library would write null, so the body is searched
// recursively and refused instead.
bool all_finite(const Body& value) {
  if (value.is_number_float()) return std::isfinite(value.get<double>());
  if (value.is_structured())
    for (const auto& item : value)
      if (!all_finite(item)) return false;
  return true;
}

}  // namespace

Result<std::string> encode_response_header(ResponseType type, std::string_view id, const Body& body) {
  if (!body.is_object() || !all_finite(body)) return Failure::worker("The response could not be encoded.");
  Body header = Body::object();
  header[std::string{talvorin::protocol::kIdKey}] = id;
  header[std::string{talvorin::protocol::kProtocolVersionKey}] = kProtocolVersion;
  header[std::string{talvorin::protocol::kTypeKey}] = talvorin::protocol::wire_name(type);
  // Body keys follow the envelope keys; a body key of the same name would replace the envelope's
  // value.
  for (const auto& [key, value] : body.items()) header[key] = value;
  // Invalid UTF-8 is replaced while dumping; the default handler would throw.
  std::string text = header.dump(-1, ' ', false, Body::error_handler_t::replace);
  if (text.size() > kMaxResponseHeaderBytes) return Failure::worker("The response is larger than the protocol allows.");
  return text;
}

Status FrameWriter::send(ResponseType type, std::string_view id, const Body& body,
                         std::span<const std::uint8_t> payload) {
  std::string header = TRY(encode_response_header(type, id, body));
  const auto length = static_cast<std::uint32_t>(header.size());
  std::vector<std::uint8_t> frame;
  frame.reserve(4 + header.size() + payload.size());
  // Lowest byte first, as the frame reader expects: 300 goes out as 2C 01 00 00.
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<std::uint8_t>(length >> shift));
  frame.insert(frame.end(), header.begin(), header.end());
  frame.insert(frame.end(), payload.begin(), payload.end());
  std::lock_guard guard(lock_);
  return write_all(frame);
}

void FrameWriter::send_progress(std::string_view id, EngineStage stage, std::optional<double> completed_fraction) {
  (void)send(id, response::Progress{stage, completed_fraction, std::nullopt, std::nullopt});
}

Status FrameWriter::write_all(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failure::worker("The response could not be written.");
    }
    // A write may accept only part of the bytes; the rest stays in the span for the next round.
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return ok();
}

}  // namespace speech::frames
