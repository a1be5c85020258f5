// The closed value sets of the worker protocol, each written on the wire as one exact,
// case-sensitive string. One table per enumeration gives both directions.
// Plain constants; safe from any thread.
#pragma once

#include <array>
#include <optional>
#include <string_view>
#include <utility>

namespace talvorin::speech::protocol {

// The numeric values stay inside the program and only the strings of the table travel. Members can
// be reordered without changing the protocol, while a changed string breaks the peer and any
// stored copy of the name.
enum class ComputeUnits { CpuAndNeuralEngine, CpuOnly, CpuAndGpu, All };
// The array's length is deduced from its rows, so a member left out still compiles and then has no
// wire name. Each string is wrapped in `std::string_view` so that all rows have one pair type.
// Note "cpuAndGPU": its capitals differ from the member's spelling, so the name can't be derived
// from the member by lowering the first letter.
inline constexpr std::array kComputeUnits{
    std::pair{ComputeUnits::CpuAndNeuralEngine, std::string_view("cpuAndNeuralEngine")},
    std::pair{ComputeUnits::CpuOnly, std::string_view("cpuOnly")},
    std::pair{ComputeUnits::CpuAndGpu, std::string_view("cpuAndGPU")},
    std::pair{ComputeUnits::All, std::string_view("all")},
};

// A new precision needs a member here and a row below; both lookups then find it with no further
// change.
enum class SummaryPrecision { Checkpoint, Float16, SelectiveFloat16 };
inline constexpr std::array kSummaryPrecision{
    std::pair{SummaryPrecision::Checkpoint, std::string_view("checkpoint")},
    std::pair{SummaryPrecision::Float16, std::string_view("float16")},
    std::pair{SummaryPrecision::SelectiveFloat16, std::string_view("selectiveFloat16")},
};

// Names the encoding of one sample and nothing else; rate and channel count are not part of it.
enum class SampleFormat { Pcm16, Float32 };
inline constexpr std::array kSampleFormat{
    std::pair{SampleFormat::Pcm16, std::string_view("pcm16")},
    std::pair{SampleFormat::Float32, std::string_view("float32")},
};

enum class PrepareScope { FinalTranscription, LiveRecording, Dictation };
// A name has to match as a whole. "final" does not select `FinalTranscription` here, though it is
// a valid name in `kDictationTextKind`.
inline constexpr std::array kPrepareScope{
    std::pair{PrepareScope::FinalTranscription, std::string_view("finalTranscription")},
    std::pair{PrepareScope::LiveRecording, std::string_view("liveRecording")},
    std::pair{PrepareScope::Dictation, std::string_view("dictation")},
};

// One set shared by the summary stages and the speech stages. The order of declaration is not a
// running order, so stages should not be compared with `<` to measure progress.
enum class EngineStage {
  LoadingSummaryModel,
  PreparingAudio,
  ReadingConversation,
  WritingDraft,
  LoadingAsr,
  LoadingDiarizer,
  PreparingAsr,
  PreparingDiarizer,
  Warmup,
  Transcribing,
  RefiningVocabulary,
  Diarizing,
};
// These names use underscores, unlike the other tables here: "loading_asr" is read as
// `LoadingAsr`, while "loadingAsr" is not found.
inline constexpr std::array kEngineStage{
    std::pair{EngineStage::LoadingSummaryModel, std::string_view("loading_summary_model")},
    std::pair{EngineStage::PreparingAudio, std::string_view("preparing_audio")},
    std::pair{EngineStage::ReadingConversation, std::string_view("reading_conversation")},
    std::pair{EngineStage::WritingDraft, std::string_view("writing_draft")},
    std::pair{EngineStage::LoadingAsr, std::string_view("loading_asr")},
    std::pair{EngineStage::LoadingDiarizer, std::string_view("loading_diarizer")},
    std::pair{EngineStage::PreparingAsr, std::string_view("preparing_asr")},
    std::pair{EngineStage::PreparingDiarizer, std::string_view("preparing_diarizer")},
    std::pair{EngineStage::Warmup, std::string_view("warmup")},
    std::pair{EngineStage::Transcribing, std::string_view("transcribing")},
    std::pair{EngineStage::RefiningVocabulary, std::string_view("refining_vocabulary")},
    std::pair{EngineStage::Diarizing, std::string_view("diarizing")},
};

// Shares four member names with `KnowledgeFailureCode`, but their numbers differ: `InvalidRequest`
// is 4 here and 0 there. Converting between the two by a cast would turn a knowledge
// `InvalidRequest` into `TokenizerUnavailable`; go through the names instead.
enum class SummaryFailureCode {
  TokenizerUnavailable,
  MetalUnavailable,
  ModelLoadFailed,
  MemoryLimit,
  InvalidRequest,
  GenerationFailed,
  OutputLimit,
  TooLong,
};
// A new code needs a row here for the wire, and `display_name` has to know it for the diagnostic
// lines.
inline constexpr std::array kSummaryFailureCode{
    std::pair{SummaryFailureCode::TokenizerUnavailable, std::string_view("tokenizerUnavailable")},
    std::pair{SummaryFailureCode::MetalUnavailable, std::string_view("metalUnavailable")},
    std::pair{SummaryFailureCode::ModelLoadFailed, std::string_view("modelLoadFailed")},
    std::pair{SummaryFailureCode::MemoryLimit, std::string_view("memoryLimit")},
    std::pair{SummaryFailureCode::InvalidRequest, std::string_view("invalidRequest")},
    std::pair{SummaryFailureCode::GenerationFailed, std::string_view("generationFailed")},
    std::pair{SummaryFailureCode::OutputLimit, std::string_view("outputLimit")},
    std::pair{SummaryFailureCode::TooLong, std::string_view("tooLong")},
};
// The form written in diagnostic lines.
std::string_view display_name(SummaryFailureCode code);

// Kept apart from the summary codes because the sets differ: `Cancelled` and `InvalidVector` exist
// only here, `MemoryLimit` and `OutputLimit` only there.
enum class KnowledgeFailureCode {
  InvalidRequest,
  InputTooLong,
  TokenizerUnavailable,
  ModelLoadFailed,
  InvalidVector,
  MetalUnavailable,
  Cancelled,
  EmbeddingFailed,
};
// Excess length is "inputTooLong" in this table and "tooLong" in the summary one. Neither name is
// found in the other's table, so a reader must pick the table by the kind of message.
inline constexpr std::array kKnowledgeFailureCode{
    std::pair{KnowledgeFailureCode::InvalidRequest, std::string_view("invalidRequest")},
    std::pair{KnowledgeFailureCode::InputTooLong, std::string_view("inputTooLong")},
    std::pair{KnowledgeFailureCode::TokenizerUnavailable, std::string_view("tokenizerUnavailable")},
    std::pair{KnowledgeFailureCode::ModelLoadFailed, std::string_view("modelLoadFailed")},
    std::pair{KnowledgeFailureCode::InvalidVector, std::string_view("invalidVector")},
    std::pair{KnowledgeFailureCode::MetalUnavailable, std::string_view("metalUnavailable")},
    std::pair{KnowledgeFailureCode::Cancelled, std::string_view("cancelled")},
    std::pair{KnowledgeFailureCode::EmbeddingFailed, std::string_view("embeddingFailed")},
};

enum class ChatProgressStage { Loading, Prefill, Generating };
// "loading" stands alone here; the engine stages have longer names for their loading steps, and
// neither table accepts the other's.
inline constexpr std::array kChatProgressStage{
    std::pair{ChatProgressStage::Loading, std::string_view("loading")},
    std::pair{ChatProgressStage::Prefill, std::string_view("prefill")},
    std::pair{ChatProgressStage::Generating, std::string_view("generating")},
};

enum class CaptureFailureCode {
  PermissionDenied,
  DeviceUnavailable,
  ConverterFailed,
  InputOverflow,
  CaptureStopped,
  OutputMuted,
};
// These strings are for the protocol. The text shown to the user comes from `message`, so its
// wording can change without touching the wire.
inline constexpr std::array kCaptureFailureCode{
    std::pair{CaptureFailureCode::PermissionDenied, std::string_view("permissionDenied")},
    std::pair{CaptureFailureCode::DeviceUnavailable, std::string_view("deviceUnavailable")},
    std::pair{CaptureFailureCode::ConverterFailed, std::string_view("converterFailed")},
    std::pair{CaptureFailureCode::InputOverflow, std::string_view("inputOverflow")},
    std::pair{CaptureFailureCode::CaptureStopped, std::string_view("captureStopped")},
    std::pair{CaptureFailureCode::OutputMuted, std::string_view("outputMuted")},
};
// The sentence the user sees for a capture failure.
std::string_view message(CaptureFailureCode code);

// `NotDetermined` is the first member, so a value-initialised status reads as undecided and not as
// a grant or a refusal.
enum class MicrophoneAccessStatus { NotDetermined, Denied, Restricted, Authorized };
inline constexpr std::array kMicrophoneAccessStatus{
    std::pair{MicrophoneAccessStatus::NotDetermined, std::string_view("notDetermined")},
    std::pair{MicrophoneAccessStatus::Denied, std::string_view("denied")},
    std::pair{MicrophoneAccessStatus::Restricted, std::string_view("restricted")},
    std::pair{MicrophoneAccessStatus::Authorized, std::string_view("authorized")},
};

enum class DictationTextKind { Partial, Final };
inline constexpr std::array kDictationTextKind{
    std::pair{DictationTextKind::Partial, std::string_view("partial")},
    std::pair{DictationTextKind::Final, std::string_view("final")},
};

// Sent by name and not as a boolean, so a further role would need only a member and a row.
enum class KnowledgeEmbeddingRole { Document, Query };
inline constexpr std::array kKnowledgeEmbeddingRole{
    std::pair{KnowledgeEmbeddingRole::Document, std::string_view("document")},
    std::pair{KnowledgeEmbeddingRole::Query, std::string_view("query")},
};

// Wire name of any member above.
template <class E, std::size_t N>
constexpr std::string_view wire_name(E value, const std::array<std::pair<E, std::string_view>, N>& table) {
  // A linear scan, cheap because the longest table has 12 rows. The first match wins, so a member
  // listed twice would be written under its earlier name.
  for (const auto& [member, name] : table) {
    if (member == value) return name;
  }
  // Reached for a value without a row, such as one cast from an integer. No table holds an empty
  // name, so this result can't be mistaken for a member and `parse_stored` would not read it back.
  return {};
}

// Exact, case-sensitive, untrimmed reading of a stored or received name.
template <class E, std::size_t N>
constexpr std::optional<E> parse_stored(std::string_view text,
                                        const std::array<std::pair<E, std::string_view>, N>& table) {
  // The table passed in decides the enumeration `E`. With `kComputeUnits`, "cpuAndGPU" gives
  // `CpuAndGpu`, while "cpuAndGpu" and "cpuAndGPU " with a trailing space give nothing.
  for (const auto& [member, name] : table) {
    if (name == text) return member;
  }
  // Unknown and empty text end here without a default member, so the caller decides whether that
  // is an error.
  return std::nullopt;
}

// The overloads tie each enumeration to its table, so a caller can't pair a value with the wrong
// one. The returned views point at string literals and stay valid for the life of the program. A
// new enumeration needs its own overload here.
inline std::string_view as_str(ComputeUnits v) { return wire_name(v, kComputeUnits); }
inline std::string_view as_str(SummaryPrecision v) { return wire_name(v, kSummaryPrecision); }
inline std::string_view as_str(SampleFormat v) { return wire_name(v, kSampleFormat); }
inline std::string_view as_str(PrepareScope v) { return wire_name(v, kPrepareScope); }
inline std::string_view as_str(EngineStage v) { return wire_name(v, kEngineStage); }
// Gives the wire name; `display_name` is the one for diagnostic lines.
inline std::string_view as_str(SummaryFailureCode v) { return wire_name(v, kSummaryFailureCode); }
inline std::string_view as_str(KnowledgeFailureCode v) { return wire_name(v, kKnowledgeFailureCode); }
inline std::string_view as_str(ChatProgressStage v) { return wire_name(v, kChatProgressStage); }
inline std::string_view as_str(CaptureFailureCode v) { return wire_name(v, kCaptureFailureCode); }
inline std::string_view as_str(MicrophoneAccessStatus v) { return wire_name(v, kMicrophoneAccessStatus); }
inline std::string_view as_str(DictationTextKind v) { return wire_name(v, kDictationTextKind); }
inline std::string_view as_str(KnowledgeEmbeddingRole v) { return wire_name(v, kKnowledgeEmbeddingRole); }

}  // namespace talvorin::speech::protocol
