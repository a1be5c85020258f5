// The messages of the worker protocol: every request the desktop may send, with its body, and
// every reply a worker child may write, each with its one exact, case-sensitive wire name under
// `type`. Declaration order is the catalogue's; indexes never travel. Constants; any thread.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <type_traits>
#include <variant>

#include "protocol/capture.hpp"
#include "protocol/chat.hpp"
#include "protocol/control.hpp"
#include "protocol/dictation.hpp"
#include "protocol/documents.hpp"
#include "protocol/emotion.hpp"
#include "protocol/knowledge.hpp"
#include "protocol/language_model.hpp"
#include "protocol/live.hpp"
#include "protocol/summary.hpp"
#include "protocol/transcription.hpp"
#include "protocol/voice.hpp"

namespace talvorin::protocol {

// Each enumerator's position is the key that ties a request together: the same number selects its
// text in `kRequestNames` and its body in `Request`. For example `BeginLive` is 24, which picks
// "beginLive" and `request::BeginLive`. A type may therefore move only if its name and its body
// move with it. Replies follow the same scheme through `ResponseType`, `kResponseNames` and
// `Response`, and the templates further down turn a reply record back into its type from its place
// in the variant.
enum class RequestType : std::uint8_t {
  Hello,
  // The wire name carries no "chat." prefix, unlike `ChatGenerate` and `ChatRelease`, and neither
  // do its replies "chatWarmed" and "chatWarmCancelled".
  WarmChat,
  RenderDocument,
  CopyDocument,
  PrintRecoveryKey,
  RemuxAudio,
  ListInputs,
  RequestMicrophoneAccess,
  MicrophoneAccessStatus,
  MonitorInput,
  StartCapture,
  StartDictationCapture,
  StopDictationCapture,
  StartEnrollmentCapture,
  StopEnrollmentCapture,
  // The clip shares its bound with `VoiceDiarize`: 480,000 float32 samples at four bytes each come
  // to 1,920,000 payload bytes.
  PlayEnrollmentClip,
  StopEnrollmentPlayback,
  PauseCapture,
  ResumeCapture,
  StopCapture,
  SetVocabulary,
  EncodeBegin,
  EncodeAudio,
  EncodeEnd,
  // The body is a `ModelPaths` flattened into the header, so its keys stand beside `type` instead
  // of under a key of their own.
  BeginLive,
  // An absent `payloadBytes` reads as 0. A chunk is bounded by `kMaxAudioChunkSamples`, 262,144
  // samples, which at four bytes each gives the 1,048,576 of `kMaxAudioChunkBytes`.
  LiveAudio,
  // Neither this request nor `EndLive` has a field table, because their bodies have no keys.
  LiveSnapshot,
  EndLive,
  // From here the dictation, knowledge and voice requests use dotted wire names such as
  // "dictation.start", while the two dictation capture requests above stay in plain camel case.
  DictationStart,
  DictationAudio,
  DictationFlush,
  DictationStop,
  KnowledgeEmbed,
  KnowledgeRerank,
  CancelRequest,
  VoiceEmbed,
  VoiceDiarize,
  // Travels as "loadSummaryModel", and `UnloadLanguageModel` as "unloadSummaryModel". The
  // enumerator's own spelling would not parse, so a search for the wire text must start from
  // `kRequestNames`.
  LoadLanguageModel,
  GenerateSummary,
  UnloadLanguageModel,
  ChatGenerate,
  ChatRelease,
  Load,
  Prepare,
  PrepareEmotion,
  LoadEmotion,
  ClassifyEmotion,
  TranscribeBegin,
  AudioChunk,
  AudioEnd,
  // Must stay the last enumerator, because the assertion below the name table measures the
  // enumeration by it.
  Shutdown,
};

// Sizes the name table and is compared with both the enumeration and the variant. One new request
// raises it by one and needs one new entry in each of the three places.
inline constexpr std::size_t kRequestTypeCount = 51;

// Indexed by `RequestType`, so order matters as much as spelling. The fixed size rejects a surplus
// name, but a list one short still compiles and leaves an empty view at the end. No assertion
// compares a name with its enumerator: two swapped strings would build and send each request under
// the other's name.
inline constexpr std::array<std::string_view, kRequestTypeCount> kRequestNames{"hello",
                                                                               "warmChat",
                                                                               "renderDocument",
                                                                               "copyDocument",
                                                                               "printRecoveryKey",
                                                                               "remuxAudio",
                                                                               "listInputs",
                                                                               "requestMicrophoneAccess",
                                                                               "microphoneAccessStatus",
                                                                               "monitorInput",
                                                                               "startCapture",
                                                                               "startDictationCapture",
                                                                               "stopDictationCapture",
                                                                               "startEnrollmentCapture",
                                                                               "stopEnrollmentCapture",
                                                                               "playEnrollmentClip",
                                                                               "stopEnrollmentPlayback",
                                                                               "pauseCapture",
                                                                               "resumeCapture",
                                                                               "stopCapture",
                                                                               "setVocabulary",
                                                                               "encodeBegin",
                                                                               "encodeAudio",
                                                                               "encodeEnd",
                                                                               "beginLive",
                                                                               "liveAudio",
                                                                               "liveSnapshot",
                                                                               "endLive",
                                                                               "dictation.start",
                                                                               "dictation.audio",
                                                                               "dictation.flush",
                                                                               "dictation.stop",
                                                                               "knowledge.embed",
                                                                               "knowledge.rerank",
                                                                               "cancelRequest",
                                                                               "voice.embed",
                                                                               "voice.diarize",
                                                                               "loadSummaryModel",
                                                                               "generateSummary",
                                                                               "unloadSummaryModel",
                                                                               "chat.generate",
                                                                               "chat.release",
                                                                               "load",
                                                                               "prepare",
                                                                               "prepareEmotion",
                                                                               "loadEmotion",
                                                                               "classifyEmotion",
                                                                               "transcribeBegin",
                                                                               "audioChunk",
                                                                               "audioEnd",
                                                                               "shutdown"};
// Enumerators count from 0, so `Shutdown` is 50 and 50 + 1 matches the count of 51. An enumerator
// added after `Shutdown` would escape this check, so new ones go before it.
static_assert(static_cast<std::size_t>(RequestType::Shutdown) + 1 == kRequestTypeCount);

// The index is not range-checked, so the argument must be a declared enumerator. The returned view
// points at a string literal and stays valid for the whole run of the program.
constexpr std::string_view wire_name(RequestType type) { return kRequestNames[static_cast<std::size_t>(type)]; }

// Every request body, one alternative per `RequestType` in the same order: an alternative's
// index is its type.
using Request = std::variant<
    request::Hello, request::WarmChat, request::RenderDocument, request::CopyDocument, request::PrintRecoveryKey,
    request::RemuxAudio, request::ListInputs, request::RequestMicrophoneAccess, request::MicrophoneAccessStatus,
    request::MonitorInput, request::StartCapture, request::StartDictationCapture, request::StopDictationCapture,
    request::StartEnrollmentCapture, request::StopEnrollmentCapture, request::PlayEnrollmentClip,
    request::StopEnrollmentPlayback, request::PauseCapture, request::ResumeCapture, request::StopCapture,
    request::SetVocabulary, request::EncodeBegin, request::EncodeAudio, request::EncodeEnd, request::BeginLive,
    request::LiveAudio, request::LiveSnapshot, request::EndLive, request::DictationStart, request::DictationAudio,
    request::DictationFlush, request::DictationStop, request::KnowledgeEmbed, request::KnowledgeRerank,
    request::CancelRequest, request::VoiceEmbed, request::VoiceDiarize, request::LoadLanguageModel,
    request::GenerateSummary, request::UnloadLanguageModel, request::ChatGenerate, request::ChatRelease, request::Load,
    request::Prepare, request::PrepareEmotion, request::LoadEmotion, request::ClassifyEmotion, request::TranscribeBegin,
    request::AudioChunk, request::AudioEnd, request::Shutdown>;
// Compares the number of alternatives only. Two bodies in swapped places would still pass, and the
// variant's index would then name the wrong type.
static_assert(std::variant_size_v<Request> == kRequestTypeCount);

// Exact, case-sensitive match of a request's wire name.
constexpr std::optional<RequestType> parse_request_type(std::string_view text) {
  // The scan stops at the first match, so names must be unique: a repeated one would make the
  // later type impossible to parse.
  for (std::size_t i = 0; i < kRequestNames.size(); ++i) {
    // The whole text must match, so "beginLive" gives index 24 while "BeginLive" or "beginLive "
    // gives nothing. The cast relies on the table and the enumeration sharing one order.
    if (kRequestNames[i] == text) return static_cast<RequestType>(i);
  }
  // An unknown name is an ordinary result here, not an exception; the caller decides what becomes
  // of the frame.
  return std::nullopt;
}

// The three requests whose running handler a cancelRequest may stop.
constexpr bool is_cancellable(RequestType type) {
  // The answer concerns the request being stopped, not the one asking: `CancelRequest` itself
  // gives false, and so does `ChatGenerate`. A new request is not cancellable until it is listed
  // here.
  return type == RequestType::WarmChat || type == RequestType::KnowledgeEmbed || type == RequestType::KnowledgeRerank;
}

// Numbered separately from `RequestType`: `Hello` is 0 among the requests and 42 here. `Hello`,
// `MicrophoneAccessStatus` and `Shutdown` exist in both enumerations with the same wire text, so a
// name identifies a message only together with its direction.
enum class ResponseType : std::uint8_t {
  ChatWarmed,
  ChatWarmCancelled,
  DictationReady,
  DictationText,
  DictationCaptureStarted,
  EnrollmentCaptureStarted,
  EnrollmentPlaybackStarted,
  // Belongs to both `CaptureEvents` and `CaptureAnswers`, as do `CaptureStopped` and
  // `CaptureFailure`. For these three the type does not show whether the frame answers a request;
  // the frame's id does.
  EnrollmentPlaybackStopped,
  VoiceEmbedded,
  VoiceDiarized,
  KnowledgeEmbedded,
  KnowledgeReranked,
  PdfDocument,
  DocumentCopied,
  RecoveryPrinted,
  AudioRemuxed,
  VocabularyReady,
  LiveReady,
  // Carries the session's last `LiveWords` under the key "snapshot", beside the speaker turns and
  // the two measurements. Both measurements are closed records, so adding a key to either breaks a
  // desktop that does not know it.
  LiveEnded,
  // Holds the same `LiveWords` as `LiveEnded` but flattened, so "confirmedOffset", "confirmed" and
  // "volatile" stand directly in the header.
  LiveText,
  CaptureHello,
  CaptureMemoryPressure,
  EncodeReady,
  EncodeAccepted,
  EncodeFinished,
  InputDevices,
  MicrophoneAccess,
  MicrophoneAccessStatus,
  CaptureMonitoring,
  CaptureStarted,
  CapturePaused,
  CaptureResumed,
  CaptureStopped,
  AacFrames,
  Pcm16k,
  Level,
  MicMode,
  DeviceLost,
  CaptureFailure,
  SummaryPreview,
  SummaryError,
  KnowledgeError,
  Hello,
  Progress,
  // The chat replies from here to `ChatDone` have dotted names, and those of more than one word
  // after the dot use underscores, as in "chat.tool_progress".
  ChatProgress,
  ChatToolProgress,
  ChatDelta,
  ChatToolCall,
  ChatReleased,
  ChatDone,
  // Travels as "summaryModelLoaded", and the next one as "summaryModelUnloaded", matching the
  // wording of the two requests they are named after.
  LanguageModelLoaded,
  LanguageModelUnloaded,
  SummaryText,
  Loaded,
  EmotionLoaded,
  EmotionPrepared,
  EmotionResult,
  Prepared,
  TranscribeResult,
  Shutdown,
  // Must stay last, since the assertion on the reply count is taken from it.
  Error,
};

// Also the value `alternative_index` returns for a record that is not in `Response`, which is how
// `response_type_of` recognises one.
inline constexpr std::size_t kResponseTypeCount = 61;

// Follows the order of `ResponseType`, with the same limits on what the compiler notices as in
// `kRequestNames`. `ChatToolCall`, for instance, is 47 and must find "chat.tool_call" at that
// index.
inline constexpr std::array<std::string_view, kResponseTypeCount> kResponseNames{"chatWarmed",
                                                                                 "chatWarmCancelled",
                                                                                 "dictationReady",
                                                                                 "dictationText",
                                                                                 "dictationCaptureStarted",
                                                                                 "enrollmentCaptureStarted",
                                                                                 "enrollmentPlaybackStarted",
                                                                                 "enrollmentPlaybackStopped",
                                                                                 "voiceEmbedded",
                                                                                 "voiceDiarized",
                                                                                 "knowledgeEmbedded",
                                                                                 "knowledgeReranked",
                                                                                 "pdfDocument",
                                                                                 "documentCopied",
                                                                                 "recoveryPrinted",
                                                                                 "audioRemuxed",
                                                                                 "vocabularyReady",
                                                                                 "liveReady",
                                                                                 "liveEnded",
                                                                                 "liveText",
                                                                                 "captureHello",
                                                                                 "captureMemoryPressure",
                                                                                 "encodeReady",
                                                                                 "encodeAccepted",
                                                                                 "encodeFinished",
                                                                                 "inputDevices",
                                                                                 "microphoneAccess",
                                                                                 "microphoneAccessStatus",
                                                                                 "captureMonitoring",
                                                                                 "captureStarted",
                                                                                 "capturePaused",
                                                                                 "captureResumed",
                                                                                 "captureStopped",
                                                                                 "aacFrames",
                                                                                 "pcm16k",
                                                                                 "level",
                                                                                 "micMode",
                                                                                 "deviceLost",
                                                                                 "captureFailure",
                                                                                 "summaryPreview",
                                                                                 "summaryError",
                                                                                 "knowledgeError",
                                                                                 "hello",
                                                                                 "progress",
                                                                                 "chat.progress",
                                                                                 "chat.tool_progress",
                                                                                 "chat.delta",
                                                                                 "chat.tool_call",
                                                                                 "chat.released",
                                                                                 "chat.done",
                                                                                 "summaryModelLoaded",
                                                                                 "summaryModelUnloaded",
                                                                                 "summaryText",
                                                                                 "loaded",
                                                                                 "emotionLoaded",
                                                                                 "emotionPrepared",
                                                                                 "emotionResult",
                                                                                 "prepared",
                                                                                 "transcribeResult",
                                                                                 "shutdown",
                                                                                 "error"};
// `Error` is 60, so 60 + 1 matches 61. This covers the enumeration alone; the variant has its own
// check below.
static_assert(static_cast<std::size_t>(ResponseType::Error) + 1 == kResponseTypeCount);

// Overloaded on the enumeration, so `RequestType::Shutdown` reads index 50 of the request table
// and `ResponseType::Shutdown` index 59 of this one. The argument must be a declared enumerator
// here too.
constexpr std::string_view wire_name(ResponseType type) { return kResponseNames[static_cast<std::size_t>(type)]; }

// Every reply body, one alternative per `ResponseType` in the same order: an alternative's index
// is its type.
using Response = std::variant<
    response::ChatWarmed, response::ChatWarmCancelled, response::DictationReady, response::DictationText,
    response::DictationCaptureStarted, response::EnrollmentCaptureStarted, response::EnrollmentPlaybackStarted,
    response::EnrollmentPlaybackStopped, response::VoiceEmbedded, response::VoiceDiarized, response::KnowledgeEmbedded,
    response::KnowledgeReranked, response::PdfDocument, response::DocumentCopied, response::RecoveryPrinted,
    response::AudioRemuxed, response::VocabularyReady, response::LiveReady, response::LiveEnded, response::LiveText,
    response::CaptureHello, response::CaptureMemoryPressure, response::EncodeReady, response::EncodeAccepted,
    response::EncodeFinished, response::InputDevices, response::MicrophoneAccess, response::MicrophoneAccessStatus,
    response::CaptureMonitoring, response::CaptureStarted, response::CapturePaused, response::CaptureResumed,
    response::CaptureStopped, response::AacFrames, response::Pcm16k, response::Level, response::MicMode,
    response::DeviceLost, response::CaptureFailure, response::SummaryPreview, response::SummaryError,
    response::KnowledgeError, response::Hello, response::Progress, response::ChatProgress, response::ChatToolProgress,
    response::ChatDelta, response::ChatToolCall, response::ChatReleased, response::ChatDone,
    response::LanguageModelLoaded, response::LanguageModelUnloaded, response::SummaryText, response::Loaded,
    response::EmotionLoaded, response::EmotionPrepared, response::EmotionResult, response::Prepared,
    response::TranscribeResult, response::Shutdown, response::Error>;
// A wrong order passes this check but would make `response_type_of` give a record another record's
// type, and with it another wire name.
static_assert(std::variant_size_v<Response> == kResponseTypeCount);

namespace detail {
// Finds the position of `Record` in `Variant` by instantiating itself with I = 0, 1, 2 and so on.
// `DictationReady` fails at 0 and 1 and returns 2. The comparison is by exact type, so a const or
// reference form of a record is not found.
template <class Record, class Variant, std::size_t I = 0>
constexpr std::size_t alternative_index() {
  // The end test has to come first: `std::variant_alternative_t` does not compile for an index
  // equal to the size, and `if constexpr` leaves the later branches uninstantiated once this one
  // is taken.
  if constexpr (I == std::variant_size_v<Variant>) {
    // One past the last valid index means not found, which lets the caller word the compile error.
    return I;
  } else if constexpr (std::is_same_v<Record, std::variant_alternative_t<I, Variant>>) {
    return I;
  } else {
    // The index is a template argument because `std::variant_alternative_t` needs a constant,
    // hence recursion instead of a loop.
    return alternative_index<Record, Variant, I + 1>();
  }
}
}  // namespace detail

// The type of a reply record, known when the program compiles.
template <class Record>
constexpr ResponseType response_type_of() {
  // Has to be constexpr for the assertion on the next line to read it.
  constexpr std::size_t index = detail::alternative_index<Record, Response>();
  // For a foreign record the index is 61, and 61 < 61 stops the build. Without this the cast would
  // produce a value beyond `Error`, and `wire_name` would read past its table.
  static_assert(index < kResponseTypeCount, "not a reply record");
  // The index is the type only because `Response` and `ResponseType` share one order: `LiveText`
  // is alternative 19 and enumerator 19.
  return static_cast<ResponseType>(index);
}

// A closed set of reply records: checked when the program compiles (`holds<Record>`) and when a
// frame is read (`holds_type`).
template <class... Records>
struct ReplySet {
  // Compares types and does not consult `Response`, so a type that is no reply at all simply gives
  // false. `CaptureEvents::holds<response::Level>` is true, while
  // `CaptureAnswers::holds<response::Level>` is false. An empty set holds nothing.
  template <class Record>
  static constexpr bool holds = (std::is_same_v<Record, Records> || ...);
  // The counterpart for a type known only at run time. Each listed record is turned into its
  // `ResponseType` and compared, so `CaptureStarted` is accepted by `CaptureAnswers` and refused
  // by `CaptureEvents`. Using it also makes `response_type_of` check the list itself: a set naming
  // something that is not a reply record does not compile.
  static constexpr bool holds_type(ResponseType type) { return ((response_type_of<Records>() == type) || ...); }
};

// The capture child's stream: the events it writes unasked under the id `kCaptureEventId`, and
// the answers it gives under a request's id. A frame outside its set ends the stream.
inline constexpr std::string_view kCaptureEventId = "capture";
using CaptureEvents = ReplySet<response::EnrollmentPlaybackStopped, response::CaptureMemoryPressure,
                               response::CaptureStopped, response::AacFrames, response::Pcm16k, response::Level,
                               response::MicMode, response::DeviceLost, response::CaptureFailure>;
using CaptureAnswers =
    ReplySet<response::DictationCaptureStarted, response::EnrollmentCaptureStarted, response::EnrollmentPlaybackStarted,
             response::EnrollmentPlaybackStopped, response::CaptureHello, response::EncodeReady,
             response::EncodeAccepted, response::EncodeFinished, response::InputDevices, response::MicrophoneAccess,
             response::MicrophoneAccessStatus, response::CaptureMonitoring, response::CaptureStarted,
             response::CapturePaused, response::CaptureResumed, response::CaptureStopped, response::CaptureFailure,
             response::Shutdown>;

}  // namespace talvorin::protocol
