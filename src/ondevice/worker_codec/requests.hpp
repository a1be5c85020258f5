// Request: everything the desktop asks of a speech worker child (engine, capture and
// encoder, document), as the desktop writes it: the tag under `type` and the header fields of
// the protocol's request bodies. Plain values; safe to build on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/document_header.hpp"
#include "protocol/messages.hpp"
#include "ondevice/worker_codec/wire_enums.hpp"

namespace talvorin::ondevice::worker_codec {

// The request bodies are the protocol's (protocol/messages.hpp), in `RequestType` order.
using ::talvorin::protocol::EmotionPaths;
using ::talvorin::protocol::ModelPaths;
using ::talvorin::protocol::Request;
namespace request = ::talvorin::protocol::request;
using ::talvorin::protocol::kRequestTypeCount;
using ::talvorin::protocol::RequestType;

// The wire name carried under `type`.
std::string_view request_tag(const Request& request);
std::string_view request_tag(std::size_t declaration_index);

// The header key/value pairs of a request after `type`, in write order (compact JSON object).
nlohmann::ordered_json request_fields(const Request& request);

// A JSON payload record by its table; throws when a JSON text member does not parse.
nlohmann::ordered_json payload_fields(const protocol::ChatGeneratePayload& payload);
nlohmann::ordered_json payload_fields(const protocol::DocumentPayload& payload);

// Payload encoders: samples copied unchanged, little-endian.
std::vector<std::byte> encode_pcm16(std::span<const std::int16_t> samples);
std::vector<std::byte> encode_samples(std::span<const float> samples);

}  // namespace talvorin::ondevice::worker_codec
