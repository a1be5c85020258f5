// Response: every message a speech worker child sends, on all three channels: the protocol's
// reply records (protocol/messages.hpp), as the desktop names them. Decoded only by
// `decode_response_header`; plain values owned by the reader.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "ondevice/worker_codec/domain_records.hpp"
#include "ondevice/worker_codec/transcription.hpp"
#include "ondevice/worker_codec/wire_enums.hpp"
#include "protocol/messages.hpp"

namespace talvorin::ondevice::worker_codec {

namespace response = ::talvorin::protocol::response;
using ::talvorin::protocol::Response;

using ::talvorin::protocol::HardwareExecutionProfile;
using ::talvorin::protocol::LiveSpeakerCoverage;
using ::talvorin::protocol::LiveVocabularyMeasurement;
using ::talvorin::protocol::LiveWords;
using ::talvorin::protocol::LoadTimings;

// Emotion preparation, also the emotion section of its stored receipt: the five keys in their
// fixed order, read strictly (all five, no others).
using ::talvorin::protocol::EmotionPreparation;
nlohmann::ordered_json emotion_preparation_json(const EmotionPreparation& preparation);
std::optional<EmotionPreparation> read_emotion_preparation(const nlohmann::json& value);

// What a progress callback receives: the stage and, on two stages, a completed fraction.
struct EngineProgress {
  EngineStage stage = EngineStage::Warmup;
  std::optional<double> completed_fraction;

  friend bool operator==(const EngineProgress&, const EngineProgress&) = default;
};

using ::talvorin::protocol::kResponseTypeCount;

// The wire tag of a reply.
std::string_view response_tag(const Response& response);
std::string_view response_tag(std::size_t declaration_index);

// `payloadBytes` of the six types followed by a payload; none for every other type.
std::optional<std::uint64_t> announced_payload_bytes(const Response& response);

}  // namespace talvorin::ondevice::worker_codec
