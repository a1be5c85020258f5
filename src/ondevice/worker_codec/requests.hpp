// Request: everything the desktop asks of a speech worker child (engine, capture and
// encoder, document), one alternative per wire type, in the catalogue's declaration order.
// Tags are strings on the wire; the worker declares its own order, so indexes never travel.
// Plain values; safe to build on any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "domain/uuid.hpp"
#include "protocol/messages.hpp"
#include "ondevice/worker_codec/wire_enums.hpp"

namespace talvorin::ondevice::worker_codec {

using domain::Uuid;

// Speech model folders and execution settings, flattened or nested in a request.
struct ModelPaths {
  std::string ctc_dir;
  std::string asr_dir;
  std::string live_asr_dir;
  std::string diarizer_dir;
  std::string diarizer_component;
  std::string diarizer_preset;
  // Silero's file sits in a folder of its own: the voice-activity model is its own download.
  std::string voice_activity_dir;
  ComputeUnits compute_units = ComputeUnits::CpuAndNeuralEngine;
  ComputeUnits encoder_compute_units = ComputeUnits::CpuAndNeuralEngine;
  ComputeUnits live_encoder_compute_units = ComputeUnits::CpuAndNeuralEngine;
  std::uint64_t asr_parallel_chunks = 1;
};

struct EmotionPaths {
  std::string model_dir;
  ComputeUnits compute_units = ComputeUnits::CpuAndNeuralEngine;
};

namespace request {

struct Hello {};
struct WarmChat {
  std::uint64_t payload_bytes = 0;
  SummaryPrecision precision{};
  std::optional<std::uint8_t> kv_bits;
};
struct RenderDocument {
  std::uint64_t payload_bytes = 0;
};
struct CopyDocument {
  std::uint64_t payload_bytes = 0;
  bool formatted = false;
};
struct PrintRecoveryKey {
  std::uint64_t payload_bytes = 0;
};
struct RemuxAudio {
  std::string input_path;
  std::string output_path;
  std::uint64_t frames = 0;
  std::uint32_t encoder_delay_frames = 0;
};
struct ListInputs {};
struct RequestMicrophoneAccess {};
struct MicrophoneAccessStatus {};
struct MonitorInput {
  std::optional<std::string> device_id;
};
struct StartCapture {
  std::string device_id;
};
struct StartDictationCapture {
  std::string device_id;
};
struct StopDictationCapture {};
struct StartEnrollmentCapture {
  std::string device_id;
};
struct StopEnrollmentCapture {};
struct PlayEnrollmentClip {
  std::uint64_t samples = 0;
  std::uint64_t payload_bytes = 0;
};
struct StopEnrollmentPlayback {};
struct PauseCapture {};
struct ResumeCapture {};
struct StopCapture {};
struct SetVocabulary {
  std::uint64_t payload_bytes = 0;
};
struct EncodeBegin {
  std::uint32_t sample_rate = 0;
};
struct EncodeAudio {
  std::uint64_t samples = 0;
  std::uint64_t payload_bytes = 0;
  SampleFormat sample_format{};
  bool utility = false;
};
struct EncodeEnd {};
struct BeginLive {
  ModelPaths paths;
};
struct LiveAudio {
  std::uint64_t samples = 0;
  std::uint64_t payload_bytes = 0;
  SampleFormat sample_format{};
};
struct LiveSnapshot {};
struct EndLive {};
struct DictationStart {
  Uuid generation;
  ModelPaths paths;
  std::uint64_t max_text_characters = 4'096;
};
struct DictationAudio {
  Uuid generation;
  std::uint64_t samples = 0;
  std::uint64_t payload_bytes = 0;
  SampleFormat sample_format{};
};
struct DictationFlush {
  Uuid generation;
};
struct DictationStop {
  Uuid generation;
};
struct KnowledgeEmbed {
  std::string model_dir;
  std::string metal_library;
  std::string model_fingerprint;
  std::uint64_t payload_bytes = 0;
  std::uint64_t texts = 0;
};
struct KnowledgeRerank {
  std::string model_dir;
  std::string metal_library;
  std::string model_fingerprint;
  std::uint64_t payload_bytes = 0;
  std::uint64_t pairs = 0;
};
struct CancelRequest {
  std::string target_id;
};
struct VoiceEmbed {
  std::string model_dir;
  std::string model_fingerprint;
  std::vector<std::uint64_t> span_samples;
  std::uint64_t payload_bytes = 0;
};
struct VoiceDiarize {
  std::string diarizer_dir;
  std::string diarizer_component;
  std::string diarizer_preset;
  std::string voice_activity_dir;
  ComputeUnits compute_units{};
  std::uint64_t samples = 0;
  std::uint64_t payload_bytes = 0;
};
struct LoadSummaryModel {
  std::string model_dir;
  std::string metal_library;
};
struct GenerateSummary {
  std::optional<std::string> cache_key;
  std::optional<std::string> output_schema;  // left out of the header when absent
  std::uint64_t payload_bytes = 0;
  std::uint64_t max_tokens = 0;
  float temperature = 0.0F;
  std::uint64_t seed = 0;
  SummaryPrecision precision{};
  std::optional<std::uint8_t> kv_bits;  // left out of the header when absent
};
struct UnloadSummaryModel {};
struct ChatGenerate {
  std::string cache_key;
  std::uint64_t payload_bytes = 0;
  std::uint64_t max_tokens = 0;
  std::uint64_t thinking_budget = 0;
  bool use_cache = false;
  SummaryPrecision precision{};
  std::optional<std::uint8_t> kv_bits;
};
struct ChatRelease {
  std::optional<std::string> cache_key;
};
struct Load {
  ModelPaths paths;
};
struct Prepare {
  PrepareScope scope{};
  ModelPaths models;
};
struct PrepareEmotion {
  EmotionPaths paths;
};
struct LoadEmotion {
  EmotionPaths paths;
};
struct ClassifyEmotion {
  std::uint64_t windows = 0;
  std::uint64_t payload_bytes = 0;
};
struct TranscribeBegin {
  std::uint64_t max_samples = 0;
  bool concurrent = false;
  bool reuse_live_diarization = false;
};
struct AudioChunk {
  std::uint64_t samples = 0;
  std::uint64_t payload_bytes = 0;
  SampleFormat sample_format{};
};
struct AudioEnd {
  std::uint64_t total_samples = 0;
};
struct Shutdown {};

}  // namespace request

using Request = std::variant<
    request::Hello, request::WarmChat, request::RenderDocument, request::CopyDocument, request::PrintRecoveryKey,
    request::RemuxAudio, request::ListInputs, request::RequestMicrophoneAccess, request::MicrophoneAccessStatus,
    request::MonitorInput, request::StartCapture, request::StartDictationCapture, request::StopDictationCapture,
    request::StartEnrollmentCapture, request::StopEnrollmentCapture, request::PlayEnrollmentClip,
    request::StopEnrollmentPlayback, request::PauseCapture, request::ResumeCapture, request::StopCapture,
    request::SetVocabulary, request::EncodeBegin, request::EncodeAudio, request::EncodeEnd, request::BeginLive,
    request::LiveAudio, request::LiveSnapshot, request::EndLive, request::DictationStart, request::DictationAudio,
    request::DictationFlush, request::DictationStop, request::KnowledgeEmbed, request::KnowledgeRerank,
    request::CancelRequest, request::VoiceEmbed, request::VoiceDiarize, request::LoadSummaryModel,
    request::GenerateSummary, request::UnloadSummaryModel, request::ChatGenerate, request::ChatRelease, request::Load,
    request::Prepare, request::PrepareEmotion, request::LoadEmotion, request::ClassifyEmotion, request::TranscribeBegin,
    request::AudioChunk, request::AudioEnd, request::Shutdown>;

// Alternatives follow the protocol's `RequestType` order: the index of an alternative is its type.
using ::talvorin::protocol::kRequestTypeCount;
using ::talvorin::protocol::RequestType;
static_assert(std::variant_size_v<Request> == kRequestTypeCount);

// The wire name carried under `type`.
std::string_view request_tag(const Request& request);
std::string_view request_tag(std::size_t declaration_index);

// The header key/value pairs of a request after `type`, in write order (compact JSON object).
nlohmann::ordered_json request_fields(const Request& request);

// Payload encoders: samples copied unchanged, little-endian.
std::vector<std::byte> encode_pcm16(std::span<const std::int16_t> samples);
std::vector<std::byte> encode_samples(std::span<const float> samples);

}  // namespace talvorin::ondevice::worker_codec
