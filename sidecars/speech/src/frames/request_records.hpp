// Body records the worker reads from a request header. Every key is required, null and wrong
// JSON types fail, unknown keys are ignored (they are the header's own keys and other records').
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "frames/knowledge_types.hpp"
#include "frames/summary_types.hpp"
#include "frames/wire.hpp"

namespace speech::frames {

struct WireModelPaths {
  std::string ctc_dir, live_asr_dir, asr_dir, diarizer_dir, diarizer_component, diarizer_preset;
  std::string voice_activity_dir;  // the voice-activity model is a download of its own
  ComputeUnits compute_units{}, encoder_compute_units{}, live_encoder_compute_units{};
  std::int64_t asr_parallel_chunks = 0;
  bool operator==(const WireModelPaths&) const = default;
};
struct Prepare {
  PrepareScope scope{};
  WireModelPaths models;
};
struct TranscribeBegin {
  std::int64_t max_samples = 0;
  bool concurrent = false;
  bool reuse_live_diarization = false;
};
struct AudioChunk {
  std::int64_t samples = 0;
  SampleFormat sample_format{};
};
struct AudioEnd {
  std::int64_t total_samples = 0;
};
struct DictationStart {
  std::string generation;
  WireModelPaths paths;
  std::int64_t max_text_characters = 0;
};
struct DictationAudio {
  std::string generation;
  std::int64_t samples = 0;
  SampleFormat sample_format{};
};
struct DictationGeneration {
  std::string generation;
};
struct CancelTarget {
  std::string target_id;
};
struct VoicePaths {
  std::string model_dir;
  std::string model_fingerprint;
};
struct VoiceBatchHeader {
  std::vector<std::int64_t> span_samples;
};
struct KnowledgeHeader {
  std::int64_t texts = 0;
};
struct RerankHeader {
  std::int64_t pairs = 0;
};
struct EmotionPaths {
  std::string model_dir;
  ComputeUnits compute_units{};
  bool operator==(const EmotionPaths&) const = default;
};
struct EmotionBatch {
  std::int64_t windows = 0;
};
struct EnrollmentDiarizerPaths {
  std::string diarizer_dir, diarizer_component, diarizer_preset, voice_activity_dir;
  ComputeUnits compute_units{};
};
struct EnrollmentPlaybackRequest {
  std::int64_t samples = 0;
  std::int64_t payload_bytes = 0;
};
struct DeviceRequest {
  std::optional<std::string> device_id;
};
struct SummaryPaths {
  std::string model_dir;
  std::string metal_library;
};
struct EncodeBegin {
  std::uint32_t sample_rate = 0;
};
struct EncodeAudio {
  std::int64_t samples = 0;
  std::int64_t payload_bytes = 0;
  SampleFormat sample_format{};
  bool utility = false;
};

// Reads one record from a JSON object; nothing when a key is missing, null or mistyped.
template <class Record>
std::optional<Record> read_record(const nlohmann::json& object);

}  // namespace speech::frames
