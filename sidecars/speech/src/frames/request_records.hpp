// Reads the request bodies (protocol/) from a request header. Every key is required but
// payloadBytes, which is the frame header's; null and wrong JSON types fail, and so does a
// number outside its field's type; unknown keys are ignored (they are the header's own keys).
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/wire.hpp"

namespace speech::frames {

// Reads one record from a JSON object; nothing when a key is missing, null or mistyped.
template <class Record>
std::optional<Record> read_record(const nlohmann::json& object);

// One integer, or list of integers, of a header for the bounds checked before the payload is read:
// nothing when missing, null, not whole numbers or beyond 64-bit signed. Negative ones are left to
// the bounds.
std::optional<std::int64_t> read_integer(const nlohmann::json& object, const char* key);
std::optional<std::vector<std::int64_t>> read_integers(const nlohmann::json& object, const char* key);

}  // namespace speech::frames
