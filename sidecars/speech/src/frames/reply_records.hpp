// Writes the reply records (protocol/) as the bodies of response headers, each key in the order
// the desktop's tests read it. A reply the worker builds from records of its own (words, speaker
// turns, measurements) has its writer beside those records and is sent by its type alone.
#pragma once

#include <concepts>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "frames/wire.hpp"

namespace speech::frames {

using Body = nlohmann::ordered_json;

// The records without a key.
template <class Record>
requires std::is_empty_v<Record> Body body_of(const Record&) { return Body::object(); }

Body body_of(const response::DictationReady&);
Body body_of(const response::DictationCaptureStarted&);
Body body_of(const response::EnrollmentCaptureStarted&);
Body body_of(const response::VoiceEmbedded&);
Body body_of(const response::KnowledgeEmbedded&);
Body body_of(const response::KnowledgeReranked&);
Body body_of(const response::PdfDocument&);
Body body_of(const response::DocumentCopied&);
Body body_of(const response::RecoveryPrinted&);
Body body_of(const response::CaptureMemoryPressure&);
Body body_of(const response::EncodeReady&);
Body body_of(const response::EncodeFinished&);
// `monitors` only when there is no microphone: the page then says why.
Body body_of(const response::InputDevices&);
Body body_of(const response::MicrophoneAccess&);
Body body_of(const response::MicrophoneAccessStatus&);
Body body_of(const response::CaptureStarted&);
Body body_of(const response::CaptureStopped&);
Body body_of(const response::AacFrames&);
Body body_of(const response::Pcm16k&);
Body body_of(const response::Level&);
Body body_of(const response::MicMode&);
Body body_of(const response::CaptureFailure&);
Body body_of(const response::SummaryPreview&);
Body body_of(const response::SummaryError&);
Body body_of(const response::KnowledgeError&);
Body body_of(const response::ChatProgress&);
Body body_of(const response::ChatToolProgress&);
Body body_of(const response::ChatDelta&);
Body body_of(const response::ChatToolCall&);
Body body_of(const response::ChatDone&);
Body body_of(const response::SummaryText&);
Body body_of(const response::Loaded&);
Body body_of(const response::Prepared&);
// The fraction and the token counts only when present.
Body body_of(const response::Progress&);
Body body_of(const response::EmotionPrepared&);
Body body_of(const response::EmotionResult&);
Body body_of(const response::Error&);

// A reply record that has a writer here.
template <class Record>
concept WrittenReply = requires(const Record& record) {
  { body_of(record) } -> std::same_as<Body>;
};

}  // namespace speech::frames
