// The closed value sets of the worker protocol, each written on the wire as one exact,
// case-sensitive string, one table per enumeration for both directions; the failure codes are
// the `code` of summaryError, knowledgeError and the other code-only failures.
// Constants; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

namespace talvorin::protocol {

// Wire name of a member of `table`; empty for a value outside it.
template <class E, std::size_t N>
constexpr std::string_view wire_name(E value, const std::array<std::pair<E, std::string_view>, N>& table) {
  // A linear scan in which the first match wins, so a member listed twice would be written under
  // its earlier name.
  for (const auto& [member, name] : table) {
    if (member == value) return name;
  }
  // Reached by a number that has no entry, such as 9 cast to ComputeUnits. The caller has to
  // notice the empty name, as nothing is thrown.
  return {};
}

// Exact, case-sensitive, untrimmed reading of a stored or received name.
template <class E, std::size_t N>
constexpr std::optional<E> parse_stored(std::string_view text,
                                        const std::array<std::pair<E, std::string_view>, N>& table) {
  // Scans the same table the other way round. Names must therefore be unique within a table: if
  // two members shared one, the later would be read back as the earlier.
  for (const auto& [member, name] : table) {
    if (name == text) return member;
  }
  // An unknown name is never turned into a default member, so the caller decides whether it is an
  // error. " cpuOnly" with a leading space ends here too.
  return std::nullopt;
}

// The table of each enumeration below, for `as_str` and `parse_wire`.
template <class E>
struct WireNames;

// Where a word's replacement came from: only the clinician's approved vocabulary.
enum class VocabularySource : std::uint8_t { Clinician };
// The element type and the length are deduced from the entries. Each name is wrapped in
// string_view because a bare literal would deduce a pair of another type, which wire_name and
// parse_stored do not accept.
inline constexpr std::array kVocabularySource{
    std::pair{VocabularySource::Clinician, std::string_view("clinician")},
};
// Links the enumeration to its table at compile time. The general template is only declared, so an
// enumeration without such a specialisation has no wire names at all.
template <>
struct WireNames<VocabularySource> {
  // A reference, so the table exists once; as_str and parse_wire look for this exact member name.
  static constexpr const auto& table = kVocabularySource;
};

// CpuAndNeuralEngine comes first, so a value-initialised ComputeUnits{} equals the default spelled
// out in ModelPaths.
enum class ComputeUnits : std::uint8_t { CpuAndNeuralEngine, CpuOnly, CpuAndGpu, All };
// The names are not derived from the enumerators: CpuAndGpu is written with a capital GPU, and
// "cpuAndGpu" would not be read.
inline constexpr std::array kComputeUnits{
    std::pair{ComputeUnits::CpuAndNeuralEngine, std::string_view("cpuAndNeuralEngine")},
    std::pair{ComputeUnits::CpuOnly, std::string_view("cpuOnly")},
    std::pair{ComputeUnits::CpuAndGpu, std::string_view("cpuAndGPU")},
    std::pair{ComputeUnits::All, std::string_view("all")},
};
template <>
struct WireNames<ComputeUnits> {
  static constexpr const auto& table = kComputeUnits;
};

// Checkpoint is the zero value and so what a draft request carries until its precision is set.
enum class LanguageModelPrecision : std::uint8_t { Checkpoint, Float16, SelectiveFloat16 };
inline constexpr std::array kLanguageModelPrecision{
    std::pair{LanguageModelPrecision::Checkpoint, std::string_view("checkpoint")},
    std::pair{LanguageModelPrecision::Float16, std::string_view("float16")},
    std::pair{LanguageModelPrecision::SelectiveFloat16, std::string_view("selectiveFloat16")},
};
template <>
struct WireNames<LanguageModelPrecision> {
  static constexpr const auto& table = kLanguageModelPrecision;
};

// Reordering these would change what SampleFormat{} means, and with it the default format of an
// AudioChunk.
enum class SampleFormat : std::uint8_t { Pcm16, Float32 };
inline constexpr std::array kSampleFormat{
    std::pair{SampleFormat::Pcm16, std::string_view("pcm16")},
    std::pair{SampleFormat::Float32, std::string_view("float32")},
};
template <>
struct WireNames<SampleFormat> {
  static constexpr const auto& table = kSampleFormat;
};

// Used in both directions: a Prepare request names the scope and the Prepared reply carries one as
// well.
enum class PrepareScope : std::uint8_t { FinalTranscription, LiveRecording, Dictation };
inline constexpr std::array kPrepareScope{
    std::pair{PrepareScope::FinalTranscription, std::string_view("finalTranscription")},
    std::pair{PrepareScope::LiveRecording, std::string_view("liveRecording")},
    std::pair{PrepareScope::Dictation, std::string_view("dictation")},
};
template <>
struct WireNames<PrepareScope> {
  static constexpr const auto& table = kPrepareScope;
};

// Stages of different requests share this one list, so the numeric order is no timeline and should
// not be used to judge progress.
enum class EngineStage : std::uint8_t {
  // Its wire name is loading_summary_model, which does not follow the enumerator; renaming one
  // must leave the other alone.
  LoadingLanguageModel,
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
  Diarizing
};
// These names use underscores, unlike the camel case of the other tables. A new stage needs an
// entry here as well as an enumerator, or wire_name returns an empty name for it.
inline constexpr std::array kEngineStage{
    std::pair{EngineStage::LoadingLanguageModel, std::string_view("loading_summary_model")},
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
template <>
struct WireNames<EngineStage> {
  static constexpr const auto& table = kEngineStage;
};

// A set of its own beside EngineStage: "loading" is read here but matches no EngineStage name.
enum class ChatProgressStage : std::uint8_t { Loading, Prefill, Generating };
inline constexpr std::array kChatProgressStage{
    std::pair{ChatProgressStage::Loading, std::string_view("loading")},
    std::pair{ChatProgressStage::Prefill, std::string_view("prefill")},
    std::pair{ChatProgressStage::Generating, std::string_view("generating")},
};
template <>
struct WireNames<ChatProgressStage> {
  static constexpr const auto& table = kChatProgressStage;
};

// The zero value is NotDetermined, so a status nobody has set does not claim that access was
// granted.
enum class MicrophoneAccessStatus : std::uint8_t { NotDetermined, Denied, Restricted, Authorized };
inline constexpr std::array kMicrophoneAccessStatus{
    std::pair{MicrophoneAccessStatus::NotDetermined, std::string_view("notDetermined")},
    std::pair{MicrophoneAccessStatus::Denied, std::string_view("denied")},
    std::pair{MicrophoneAccessStatus::Restricted, std::string_view("restricted")},
    std::pair{MicrophoneAccessStatus::Authorized, std::string_view("authorized")},
};
template <>
struct WireNames<MicrophoneAccessStatus> {
  static constexpr const auto& table = kMicrophoneAccessStatus;
};

// Partial is the zero value, so finished text has to be marked Final explicitly.
enum class DictationTextKind : std::uint8_t { Partial, Final };
inline constexpr std::array kDictationTextKind{
    std::pair{DictationTextKind::Partial, std::string_view("partial")},
    std::pair{DictationTextKind::Final, std::string_view("final")},
};
template <>
struct WireNames<DictationTextKind> {
  static constexpr const auto& table = kDictationTextKind;
};

// Document is the zero value; text meant as a search query must have its role set.
enum class KnowledgeEmbeddingRole : std::uint8_t { Document, Query };
inline constexpr std::array kKnowledgeEmbeddingRole{
    std::pair{KnowledgeEmbeddingRole::Document, std::string_view("document")},
    std::pair{KnowledgeEmbeddingRole::Query, std::string_view("query")},
};
template <>
struct WireNames<KnowledgeEmbeddingRole> {
  static constexpr const auto& table = kKnowledgeEmbeddingRole;
};

// The sizes are only part of the names. Nothing here picks a tier from an amount of memory.
enum class RamTier : std::uint8_t { Constrained8GB, Balanced16GB, Spacious24GBPlus };
inline constexpr std::array kRamTier{
    std::pair{RamTier::Constrained8GB, std::string_view("constrained8GB")},
    std::pair{RamTier::Balanced16GB, std::string_view("balanced16GB")},
    std::pair{RamTier::Spacious24GBPlus, std::string_view("spacious24GBPlus")},
};
template <>
struct WireNames<RamTier> {
  static constexpr const auto& table = kRamTier;
};

// The zero value is a real failure, TokenizerUnavailable, and no member stands for success. Code
// that may have no failure to report needs an optional or a similar wrapper.
enum class LanguageModelFailureCode : std::uint8_t {
  TokenizerUnavailable,
  KernelLibraryUnavailable,
  ModelLoadFailed,
  MemoryLimit,
  InvalidRequest,
  GenerationFailed,
  OutputLimit,
  TooLong
};
// KernelLibraryUnavailable is written as metalUnavailable, here and in the two knowledge tables,
// so searching for the enumerator's name will not find the wire text.
inline constexpr std::array kLanguageModelFailureCode{
    std::pair{LanguageModelFailureCode::TokenizerUnavailable, std::string_view("tokenizerUnavailable")},
    std::pair{LanguageModelFailureCode::KernelLibraryUnavailable, std::string_view("metalUnavailable")},
    std::pair{LanguageModelFailureCode::ModelLoadFailed, std::string_view("modelLoadFailed")},
    std::pair{LanguageModelFailureCode::MemoryLimit, std::string_view("memoryLimit")},
    std::pair{LanguageModelFailureCode::InvalidRequest, std::string_view("invalidRequest")},
    std::pair{LanguageModelFailureCode::GenerationFailed, std::string_view("generationFailed")},
    std::pair{LanguageModelFailureCode::OutputLimit, std::string_view("outputLimit")},
    std::pair{LanguageModelFailureCode::TooLong, std::string_view("tooLong")},
};
template <>
struct WireNames<LanguageModelFailureCode> {
  static constexpr const auto& table = kLanguageModelFailureCode;
};

// Codes with the same name have different numbers in different sets, so never cast between them:
// InvalidRequest is 0 here and 4 in LanguageModelFailureCode, where a 4 here is InvalidVector.
enum class KnowledgeFailureCode : std::uint8_t {
  InvalidRequest,
  InputTooLong,
  TokenizerUnavailable,
  ModelLoadFailed,
  InvalidVector,
  KernelLibraryUnavailable,
  Cancelled,
  EmbeddingFailed
};
// An overlong input is inputTooLong here but tooLong among the language model's codes, so each
// table reads only its own spelling.
inline constexpr std::array kKnowledgeFailureCode{
    std::pair{KnowledgeFailureCode::InvalidRequest, std::string_view("invalidRequest")},
    std::pair{KnowledgeFailureCode::InputTooLong, std::string_view("inputTooLong")},
    std::pair{KnowledgeFailureCode::TokenizerUnavailable, std::string_view("tokenizerUnavailable")},
    std::pair{KnowledgeFailureCode::ModelLoadFailed, std::string_view("modelLoadFailed")},
    std::pair{KnowledgeFailureCode::InvalidVector, std::string_view("invalidVector")},
    std::pair{KnowledgeFailureCode::KernelLibraryUnavailable, std::string_view("metalUnavailable")},
    std::pair{KnowledgeFailureCode::Cancelled, std::string_view("cancelled")},
    std::pair{KnowledgeFailureCode::EmbeddingFailed, std::string_view("embeddingFailed")},
};
template <>
struct WireNames<KnowledgeFailureCode> {
  static constexpr const auto& table = kKnowledgeFailureCode;
};

// Shares names such as cancelled with KnowledgeFailureCode, so the text alone does not tell the
// two sets apart; the reader must know which kind of reply it holds.
enum class KnowledgeRerankFailureCode : std::uint8_t {
  InvalidRequest,
  KernelLibraryUnavailable,
  ModelLoadFailed,
  InvalidScores,
  Cancelled,
  ScoringFailed
};
inline constexpr std::array kKnowledgeRerankFailureCode{
    std::pair{KnowledgeRerankFailureCode::InvalidRequest, std::string_view("invalidRequest")},
    std::pair{KnowledgeRerankFailureCode::KernelLibraryUnavailable, std::string_view("metalUnavailable")},
    std::pair{KnowledgeRerankFailureCode::ModelLoadFailed, std::string_view("modelLoadFailed")},
    std::pair{KnowledgeRerankFailureCode::InvalidScores, std::string_view("invalidScores")},
    std::pair{KnowledgeRerankFailureCode::Cancelled, std::string_view("cancelled")},
    std::pair{KnowledgeRerankFailureCode::ScoringFailed, std::string_view("scoringFailed")},
};
template <>
struct WireNames<KnowledgeRerankFailureCode> {
  static constexpr const auto& table = kKnowledgeRerankFailureCode;
};

// A model problem is modelUnavailable in this set, not modelLoadFailed as in the three above.
enum class VoiceFailureCode : std::uint8_t { InvalidRequest, InvalidVector, ModelUnavailable, EmbeddingFailed };
inline constexpr std::array kVoiceFailureCode{
    std::pair{VoiceFailureCode::InvalidRequest, std::string_view("invalidRequest")},
    std::pair{VoiceFailureCode::InvalidVector, std::string_view("invalidVector")},
    std::pair{VoiceFailureCode::ModelUnavailable, std::string_view("modelUnavailable")},
    std::pair{VoiceFailureCode::EmbeddingFailed, std::string_view("embeddingFailed")},
};
template <>
struct WireNames<VoiceFailureCode> {
  static constexpr const auto& table = kVoiceFailureCode;
};

// The ending is plain stopped here, while the capture codes below say captureStopped; neither
// table reads the other's word.
enum class DictationFailureCode : std::uint8_t { InvalidRequest, InvalidText, InvalidPosition, Stopped };
inline constexpr std::array kDictationFailureCode{
    std::pair{DictationFailureCode::InvalidRequest, std::string_view("invalidRequest")},
    std::pair{DictationFailureCode::InvalidText, std::string_view("invalidText")},
    std::pair{DictationFailureCode::InvalidPosition, std::string_view("invalidPosition")},
    std::pair{DictationFailureCode::Stopped, std::string_view("stopped")},
};
template <>
struct WireNames<DictationFailureCode> {
  static constexpr const auto& table = kDictationFailureCode;
};

// PermissionDenied is the zero value, so a value-initialised code already names a specific
// failure.
enum class CaptureFailureCode : std::uint8_t {
  PermissionDenied,
  DeviceUnavailable,
  ConverterFailed,
  InputOverflow,
  CaptureStopped,
  OutputMuted
};
inline constexpr std::array kCaptureFailureCode{
    std::pair{CaptureFailureCode::PermissionDenied, std::string_view("permissionDenied")},
    std::pair{CaptureFailureCode::DeviceUnavailable, std::string_view("deviceUnavailable")},
    std::pair{CaptureFailureCode::ConverterFailed, std::string_view("converterFailed")},
    std::pair{CaptureFailureCode::InputOverflow, std::string_view("inputOverflow")},
    std::pair{CaptureFailureCode::CaptureStopped, std::string_view("captureStopped")},
    std::pair{CaptureFailureCode::OutputMuted, std::string_view("outputMuted")},
};
template <>
struct WireNames<CaptureFailureCode> {
  static constexpr const auto& table = kCaptureFailureCode;
};

template <class E>
constexpr std::string_view as_str(E value) requires requires {
  // An enumeration without a table, or a type such as int, drops this function from the
  // candidates, so the mistake shows at the call and not inside wire_name.
  WireNames<E>::table;
}
{ return wire_name(value, WireNames<E>::table); }

// Exact, case-sensitive; any other string gives nothing.
template <class E>
constexpr std::optional<E> parse_wire(std::string_view text) {
  // The type cannot be deduced from the text, so callers name it:
  // parse_wire<SampleFormat>("pcm16") gives Pcm16, while "PCM16" gives nullopt. As each table
  // holds distinct names, a listed member written with as_str reads back as itself.
  return parse_stored(text, WireNames<E>::table);
}

}  // namespace talvorin::protocol
