// Envelope<T>: the header object of every worker frame, `id`, `protocolVersion` and the
// message flattened under `type`; the header codec of both directions.
// Pure functions, callable from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/limits.hpp"
#include "ondevice/worker_codec/protocol_error.hpp"
#include "ondevice/worker_codec/requests.hpp"
#include "ondevice/worker_codec/responses.hpp"

namespace talvorin::ondevice::worker_codec {

using ::talvorin::protocol::kMaxRequestHeaderBytes;
using ::talvorin::protocol::kProtocolVersion;
// Engine and document channels.
using ::talvorin::protocol::kMaxResponseHeaderBytes;
// Capture and encoder channels.
using ::talvorin::protocol::kMaxCaptureHeaderBytes;

template <class T>
struct Envelope {
  std::string id;
  std::uint32_t protocol_version = kProtocolVersion;
  T message;
};

// The 4-byte little-endian length followed by the compact JSON header.
ProtocolResult<std::vector<std::byte>> encode_header(const Envelope<Request>& envelope);

// The bounds a request must meet before anything is written; `payload` is what would follow.
ProtocolResult<void> check_request(const Request& request, std::span<const std::byte> payload);

// Decodes the N header bytes of one reply frame and applies its type's bounds.
ProtocolResult<Envelope<Response>> decode_response_header(std::span<const std::byte> header);
ProtocolResult<Envelope<Response>> decode_response_header(std::string_view header);

}  // namespace talvorin::ondevice::worker_codec
