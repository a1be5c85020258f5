// worker_codec/: the desktop's reader and writer of the worker protocol. `requests.hpp` and
// `responses.hpp` are the typed messages, `envelope.hpp` the header codec, `request_checks.cpp`
// what a request must satisfy before it is written, this header the framed exchange over a
// worker's pipes. Names, versions and limits both programs share live in protocol/.
//
// Moving frames over a worker's pipes: write one checked request, read one bounded reply,
// await the reply to one request while passing progress on. Keeps no state between calls;
// after any failure once writing or reading has begun, the stream position is unknown and
// the caller discards the worker. Blocking calls; run them off the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "ondevice/worker_codec/byte_stream.hpp"
#include "ondevice/worker_codec/envelope.hpp"

namespace talvorin::ondevice::worker_codec {

// Checks the request, then writes its header and, when given, its payload.
// Nothing is written when a check or the encoding fails.
ProtocolResult<void> write_request(ByteWriter& pipe, std::string_view id, Request request,
                                   std::span<const std::byte> payload = {});

// Fills `buffer` by repeated reads; end of stream first is "early eof".
ProtocolResult<void> read_exact(ByteReader& pipe, std::span<std::byte> buffer);

// Reads one frame header of 1..max_header_bytes and decodes it; reads no payload.
ProtocolResult<Envelope<Response>> read_bounded_response(ByteReader& pipe, std::size_t max_header_bytes);
// The engine and document channels' bound.
ProtocolResult<Envelope<Response>> read_response(ByteReader& pipe);

// Reads the payload a reply announced, exactly.
ProtocolResult<std::vector<std::byte>> read_payload(ByteReader& pipe, std::uint64_t payload_bytes);

using ProgressCallback = std::function<void(const EngineProgress&)>;
using StageCallback = std::function<void(EngineStage)>;

// Reads frames until the reply to `id` arrives; progress reports of `id` go to the callback.
// An `error` with the empty id answers too; any other frame of another id fails the wait.
ProtocolResult<Response> await_response_with_progress(ByteReader& pipe, std::string_view id,
                                                      const ProgressCallback& on_progress);
ProtocolResult<Response> await_response(ByteReader& pipe, std::string_view id, const StageCallback& on_stage);

}  // namespace talvorin::ondevice::worker_codec
