// Envelope<T>: the header object of every worker frame, `id`, `protocolVersion` and the
// message flattened under `type`; the header codec of both directions.
// Pure functions, callable from any thread at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "worker_codec/protocol_error.hpp"
#include "worker_codec/requests.hpp"
#include "worker_codec/responses.hpp"

namespace talvorin::speech::protocol {

inline constexpr std::uint32_t kProtocolVersion = 30;
inline constexpr std::size_t kMaxRequestHeaderBytes = 65'536;
// Engine and document channels.
inline constexpr std::size_t kMaxResponseHeaderBytes = 16'777'216;
// Capture and encoder channels.
inline constexpr std::size_t kMaxCaptureHeaderBytes = 65'536;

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

}  // namespace talvorin::speech::protocol
