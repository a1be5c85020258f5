// The protocol (protocol/) as the worker names it: the request and reply types and records, the
// enumerations on the wire and the frame bounds, brought into the worker's namespace. The
// worker's own readers (request_records.hpp) and writers (reply_records.hpp) build on these.
#pragma once

#include "protocol/limits.hpp"
#include "protocol/messages.hpp"
#include "protocol/wire_enums.hpp"

namespace speech::frames {

// The request bodies, read by read_record (request_records.hpp).
namespace request = talvorin::protocol::request;
// The reply records, written by body_of (reply_records.hpp) or sent by their type.
namespace response = talvorin::protocol::response;
using talvorin::protocol::EmotionPaths;
using talvorin::protocol::ModelPaths;
using talvorin::protocol::response_type_of;
using talvorin::protocol::ResponseType;

using talvorin::protocol::DictationDelta;
using talvorin::protocol::EmotionPreparation;
using talvorin::protocol::LiveSpeakerCoverage;
using talvorin::protocol::LiveVocabularyMeasurement;
using talvorin::protocol::SpeakerTurn;
using talvorin::protocol::SummaryText;
using talvorin::protocol::VocabularyMeasurement;

using talvorin::protocol::is_cancellable;
using talvorin::protocol::kMaxRequestHeaderBytes;
using talvorin::protocol::kMaxResponseHeaderBytes;
using talvorin::protocol::kProtocolVersion;
using talvorin::protocol::kRequestTypeCount;
using talvorin::protocol::parse_request_type;
using talvorin::protocol::RequestType;
using talvorin::protocol::wire_name;

using talvorin::protocol::as_str;
using talvorin::protocol::ChatProgressStage;
using talvorin::protocol::ComputeUnits;
using talvorin::protocol::DictationTextKind;
using talvorin::protocol::EngineStage;
using talvorin::protocol::LanguageModelPrecision;
using talvorin::protocol::parse_wire;
using talvorin::protocol::PrepareScope;
using talvorin::protocol::RamTier;
using talvorin::protocol::SampleFormat;

}  // namespace speech::frames
