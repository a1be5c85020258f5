// Reads one bounded request frame: length, JSON header, payload. Every bound is checked before
// the payload is read. After a failure the input is inside a frame and must not be read on.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/input_stream.hpp"
#include "frames/request.hpp"
#include "frames/result.hpp"

namespace speech::frames {

// Exactly `count` bytes, or nothing when the input ended before the first of them.
Result<std::optional<std::vector<std::uint8_t>>> read_exact(InputStream&, std::int64_t count);

// One request, or nothing at a clean end of input between frames.
Result<std::optional<Request>> read_request(InputStream&);

// The header fields of a request header text; "A request is not a known message." otherwise.
Result<RequestHeader> decode_request_header(std::string_view text, nlohmann::json& parsed);

// The per-type payload bound, checked against the header before any payload byte is read.
Status check_payload_rule(const RequestHeader&, const nlohmann::json& header);

// What a type reports when its payload is out of bounds.
Failure bounds_failure(RequestType);

}  // namespace speech::frames
