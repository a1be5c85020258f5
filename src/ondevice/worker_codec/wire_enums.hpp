// The protocol's closed value sets (protocol/wire_enums.hpp) as the desktop names them, and
// the desktop's own wording for two of them. Plain constants; safe from any thread.
#pragma once

#include <string_view>

#include "protocol/wire_enums.hpp"

namespace talvorin::ondevice::worker_codec {

using ::talvorin::protocol::as_str;
using ::talvorin::protocol::parse_stored;
using ::talvorin::protocol::parse_wire;
using ::talvorin::protocol::wire_name;

using ::talvorin::protocol::CaptureFailureCode;
using ::talvorin::protocol::ChatProgressStage;
using ::talvorin::protocol::ComputeUnits;
using ::talvorin::protocol::DictationTextKind;
using ::talvorin::protocol::EngineStage;
using ::talvorin::protocol::KnowledgeEmbeddingRole;
using ::talvorin::protocol::KnowledgeFailureCode;
using ::talvorin::protocol::LanguageModelFailureCode;
using ::talvorin::protocol::LanguageModelPrecision;
using ::talvorin::protocol::MicrophoneAccessStatus;
using ::talvorin::protocol::PrepareScope;
using ::talvorin::protocol::SampleFormat;

using ::talvorin::protocol::kCaptureFailureCode;
using ::talvorin::protocol::kChatProgressStage;
using ::talvorin::protocol::kComputeUnits;
using ::talvorin::protocol::kDictationTextKind;
using ::talvorin::protocol::kEngineStage;
using ::talvorin::protocol::kKnowledgeEmbeddingRole;
using ::talvorin::protocol::kKnowledgeFailureCode;
using ::talvorin::protocol::kLanguageModelFailureCode;
using ::talvorin::protocol::kLanguageModelPrecision;
using ::talvorin::protocol::kMicrophoneAccessStatus;
using ::talvorin::protocol::kPrepareScope;
using ::talvorin::protocol::kSampleFormat;

// The form written in diagnostic lines.
std::string_view display_name(LanguageModelFailureCode code);
// The sentence the user sees for a capture failure.
std::string_view message(CaptureFailureCode code);

}  // namespace talvorin::ondevice::worker_codec
