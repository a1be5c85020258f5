// Response: every message a speech worker child sends, on all three channels, one
// alternative per wire type in the catalogue's declaration order, with the bodies the
// desktop reads. Decoded only by `decode_response_header`; plain values owned by the reader.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/emotion.hpp"
#include "protocol/live.hpp"
#include "protocol/messages.hpp"
#include "ondevice/worker_codec/domain_records.hpp"
#include "ondevice/worker_codec/transcription.hpp"
#include "protocol/summary.hpp"
#include "domain/uuid.hpp"
#include "ondevice/worker_codec/wire_enums.hpp"

namespace talvorin::ondevice::worker_codec {

using domain::Uuid;

// Loading reported by `loaded` and, flattened, by `prepared`. Compute-unit texts are opaque.
struct LoadTimings {
  std::string encoder_compute_units;
  std::string live_encoder_compute_units;
  bool reused = false;
  std::uint64_t asr_load_ms = 0;
  std::uint64_t diarizer_load_ms = 0;
  std::string compute_units;

  friend bool operator==(const LoadTimings&, const LoadTimings&) = default;
};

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

struct LiveWords {
  std::uint64_t confirmed_offset = 0;
  std::vector<WordTiming> confirmed;
  std::vector<WordTiming> volatile_words;

  friend bool operator==(const LiveWords&, const LiveWords&) = default;
};

using ::talvorin::protocol::LiveSpeakerCoverage;
using ::talvorin::protocol::LiveVocabularyMeasurement;

// The worker's execution profile from the hello reply: a closed record of twelve keys, the GPU
// working-set size checked but not kept (nothing on the desktop reads it).
struct HardwareExecutionProfile {
  std::uint64_t physical_memory_bytes = 0;
  std::uint64_t performance_cores = 0;
  std::uint8_t gpu_family = 0;
  std::string ram_tier;
  bool retain_speech_for_lightweight_work = false;
  bool retain_language_alongside_speech = false;
  std::uint64_t idle_seconds = 0;
  std::uint64_t wired_memory_bytes = 0;
  std::uint64_t chat_lookup_active_ceiling = 0;
  std::uint64_t summary_prefill_step_size = 0;
  bool retain_static_summary_prefix = false;

  friend bool operator==(const HardwareExecutionProfile&, const HardwareExecutionProfile&) = default;
};

namespace response {

struct ChatWarmed {};
struct ChatWarmCancelled {};
struct DictationReady {
  Uuid generation;
};
struct DictationText {
  Uuid generation;
  std::vector<DictationDelta> events;
  bool stopped = false;
};
struct DictationCaptureStarted {
  std::string device_name;
  bool voice_isolation = false;
};
struct EnrollmentCaptureStarted {
  std::string device_name;
  bool voice_isolation = false;
};
struct EnrollmentPlaybackStarted {};
struct EnrollmentPlaybackStopped {};
struct VoiceEmbedded {
  std::uint64_t payload_bytes = 0;
  std::uint64_t spans = 0;
};
struct VoiceDiarized {
  std::vector<SpeakerTurn> speaker_turns;
  std::uint64_t load_ms = 0;
  std::uint64_t diarize_ms = 0;
};
struct KnowledgeEmbedded {
  std::uint64_t payload_bytes = 0;
  std::uint64_t texts = 0;
};
struct KnowledgeReranked {
  std::uint64_t payload_bytes = 0;
  std::uint64_t pairs = 0;
};
struct PdfDocument {
  std::uint64_t payload_bytes = 0;
  std::uint64_t pages = 0;
};
// The copy's flavours travel back as the payload (plain text, then HTML): on this platform the
// clipboard must be owned by the long-lived desktop process, not the one-shot worker.
struct DocumentCopied {
  std::uint64_t payload_bytes = 0;
  std::uint64_t plain_text_bytes = 0;
  std::uint64_t html_bytes = 0;
};
struct RecoveryPrinted {
  bool printed = false;
};
struct AudioRemuxed {};
struct VocabularyReady {};
struct LiveReady {};
struct LiveEnded {
  LiveVocabularyMeasurement vocabulary;
  bool restart_required = false;
  bool diarization_complete = false;
  LiveSpeakerCoverage speaker_coverage;
  std::vector<SpeakerTurn> speaker_turns;
  LiveWords snapshot;
};
struct LiveText {
  LiveWords words;
};
struct CaptureHello {};
struct CaptureMemoryPressure {
  bool active = false;
};
struct EncodeReady {
  std::uint32_t encoder_delay_frames = 0;
  std::uint32_t encoder_trailing_frames = 0;
  std::uint32_t resampler_padding_frames = 0;
};
struct EncodeAccepted {};
struct EncodeFinished {
  std::uint64_t encoded_pcm_frames = 0;
};
struct InputDevices {
  std::vector<Microphone> inputs;
  // Monitors of outputs, listed only when there is no microphone.
  std::vector<Microphone> monitors;
};
struct MicrophoneAccess {
  bool authorized = false;
};
struct MicrophoneAccessStatus {
  worker_codec::MicrophoneAccessStatus status{};
};
struct CaptureMonitoring {};
struct CaptureStarted {
  std::string device_name;
  bool voice_isolation = false;
  std::uint32_t encoder_delay_frames = 0;
};
struct CapturePaused {};
struct CaptureResumed {};
struct CaptureStopped {
  std::uint64_t recorded_samples = 0;
};
struct AacFrames {
  std::uint64_t payload_bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t samples = 0;
};
struct Pcm16k {
  std::uint64_t payload_bytes = 0;
  std::uint64_t frames = 0;
  std::uint64_t samples = 0;
};
struct Level {
  float level = 0.0F;
  std::uint64_t recorded_samples = 0;
};
struct MicMode {
  bool voice_isolation = false;
};
struct DeviceLost {};
struct CaptureFailure {
  CaptureFailureCode code{};
};
struct SummaryPreview {
  std::string text;
};
struct SummaryError {
  SummaryFailureCode code{};
};
struct KnowledgeError {
  KnowledgeFailureCode code{};
};
struct Hello {
  std::string speech_engine_version;
  std::optional<HardwareExecutionProfile> hardware;
};
struct Progress {
  EngineStage stage{};
  std::optional<double> completed_fraction;
  std::optional<std::uint64_t> completed_tokens;
  std::optional<std::uint64_t> total_tokens;
};
struct ChatProgress {
  ChatProgressStage stage{};
  std::uint64_t completed_tokens = 0;
  std::uint64_t total_tokens = 0;
};
struct ChatToolProgress {
  std::string text;
};
struct ChatDelta {
  std::string text;
};
struct ChatToolCall {
  std::string name;
  std::string arguments;
  std::string call_id;
};
struct ChatReleased {};
struct ChatDone {
  std::string text;
  std::uint64_t wire_prompt_tokens = 0;
  std::uint64_t prompt_tokens = 0;
  std::uint64_t generated_tokens = 0;
  std::uint64_t first_token_ms = 0;
  std::uint64_t total_ms = 0;
  std::uint64_t prefill_ms = 0;
  std::uint64_t decode_ms = 0;
  std::uint64_t grammar_compile_ms = 0;
  std::uint64_t thinking_tokens = 0;
  bool wire_prefix_reused = false;
  bool grammar_reused = false;
  std::uint64_t peak_rss_bytes = 0;
  bool reused_cache = false;
  std::uint64_t rejected_calls = 0;
  std::uint64_t recovered_calls = 0;
};
struct SummaryModelLoaded {};
struct SummaryModelUnloaded {};
using SummaryText = ::talvorin::protocol::SummaryText;
struct Loaded {
  LoadTimings timings;
};
struct EmotionLoaded {};
struct EmotionPrepared {
  EmotionPreparation preparation;
};
struct EmotionResult {
  std::vector<std::array<float, 28>> logits;
};
struct Prepared {
  PrepareScope scope{};
  std::uint64_t warmup_ms = 0;
  LoadTimings timings;
};
using TranscribeResult = worker_codec::TranscribeResult;
struct Shutdown {};
struct Error {
  std::string message;
};

}  // namespace response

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
    response::SummaryModelLoaded, response::SummaryModelUnloaded, response::SummaryText, response::Loaded,
    response::EmotionLoaded, response::EmotionPrepared, response::EmotionResult, response::Prepared,
    response::TranscribeResult, response::Shutdown, response::Error>;

// Alternatives follow the protocol's `ResponseType` order: the index of an alternative is its type.
using ::talvorin::protocol::kResponseTypeCount;
static_assert(std::variant_size_v<Response> == kResponseTypeCount);

// The wire tag of a reply.
std::string_view response_tag(const Response& response);
std::string_view response_tag(std::size_t declaration_index);

// `payloadBytes` of the six types followed by a payload; none for every other type.
std::optional<std::uint64_t> announced_payload_bytes(const Response& response);

}  // namespace talvorin::ondevice::worker_codec
