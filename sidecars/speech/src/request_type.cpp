/*
 * Maps each request type to its wire name and back through one table, in which a name's position
 * is its enum value. Reading and writing share that table, so the two directions agree as long as
 * its order matches the enum's.
 */
#include "request_type.hpp"

#include <array>

namespace speech {
namespace {

// A new type needs its name at the same position here as in RequestType; "hello" is entry 5
// because RequestType::hello is 5.
constexpr std::array<std::string_view, kRequestTypeCount> kNames{
    "renderDocument", "copyDocument", "printRecoveryKey", "remuxAudio", "setVocabulary", "hello", "load",
    "prepare", "prepareEmotion", "loadEmotion", "classifyEmotion", "loadSummaryModel", "generateSummary",
    "unloadSummaryModel", "chat.generate", "warmChat", "chat.release", "transcribeBegin", "audioChunk",
    "audioEnd", "shutdown", "listInputs", "requestMicrophoneAccess", "microphoneAccessStatus", "monitorInput",
    "startCapture", "pauseCapture", "resumeCapture", "stopCapture", "encodeBegin", "encodeAudio", "encodeEnd",
    "beginLive", "liveAudio", "liveSnapshot", "endLive", "startDictationCapture", "stopDictationCapture",
    "startEnrollmentCapture", "stopEnrollmentCapture", "playEnrollmentClip", "stopEnrollmentPlayback",
    "dictation.start", "dictation.audio", "dictation.flush", "dictation.stop", "knowledge.embed",
    "knowledge.rerank", "cancelRequest", "voice.embed", "voice.diarize",
};
// Ties the count to the last enumerator, so a type added after voice_diarize needs this line
// changed too.
static_assert(static_cast<std::size_t>(RequestType::voice_diarize) + 1 == kRequestTypeCount);

}  // namespace

std::string_view wire_name(RequestType type) { return kNames[static_cast<std::size_t>(type)]; }

std::optional<RequestType> parse_request_type(std::string_view text) {
    for (std::size_t i = 0; i < kNames.size(); ++i)
        if (kNames[i] == text) return static_cast<RequestType>(i);
    // Unknown text, the empty string included, gives no type rather than a default.
    return std::nullopt;
}

bool is_cancellable(RequestType type) {
    return type == RequestType::warm_chat || type == RequestType::knowledge_embed ||
           type == RequestType::knowledge_rerank;
}

}  // namespace speech
