#include "ondevice/worker_codec/requests.hpp"

#include <array>
#include <bit>
#include <charconv>
#include <cstdlib>
#include <cstring>

namespace talvorin::ondevice::worker_codec {
namespace {

using nlohmann::ordered_json;
namespace rq = request;

// A 32-bit float in its shortest round-trip decimal form: the double nearest to that
// decimal prints as the same digits.
double shortest_f32(float value) {
  std::array<char, 64> buffer{};
  const auto [end, ec] = std::to_chars(buffer.data(), buffer.data() + buffer.size() - 1, value);
  (void)ec;
  *end = '\0';
  return std::strtod(buffer.data(), nullptr);
}

template <class T>
ordered_json optional_value(const std::optional<T>& value) {
  return value ? ordered_json(*value) : ordered_json(nullptr);
}

ordered_json optional_kv_bits(const std::optional<std::uint8_t>& bits) {
  return bits ? ordered_json(static_cast<unsigned>(*bits)) : ordered_json(nullptr);
}

void put_model_paths(ordered_json& out, const ModelPaths& p) {
  out["ctcDir"] = p.ctc_dir;
  out["asrDir"] = p.asr_dir;
  out["liveAsrDir"] = p.live_asr_dir;
  out["diarizerDir"] = p.diarizer_dir;
  out["diarizerComponent"] = p.diarizer_component;
  out["diarizerPreset"] = p.diarizer_preset;
  out["voiceActivityDir"] = p.voice_activity_dir;
  out["computeUnits"] = as_str(p.compute_units);
  out["encoderComputeUnits"] = as_str(p.encoder_compute_units);
  out["liveEncoderComputeUnits"] = as_str(p.live_encoder_compute_units);
  out["asrParallelChunks"] = p.asr_parallel_chunks;
}

ordered_json model_paths_object(const ModelPaths& p) {
  ordered_json out = ordered_json::object();
  put_model_paths(out, p);
  return out;
}

void put_emotion_paths(ordered_json& out, const EmotionPaths& p) {
  out["modelDir"] = p.model_dir;
  out["computeUnits"] = as_str(p.compute_units);
}

struct FieldWriter {
  ordered_json& out;

  template <class Empty>
  requires std::is_empty_v<Empty>
  void operator()(const Empty&) const {}

  void operator()(const rq::WarmChat& r) const {
    out["payloadBytes"] = r.payload_bytes;
    out["precision"] = as_str(r.precision);
    out["kvBits"] = optional_kv_bits(r.kv_bits);
  }
  void operator()(const rq::RenderDocument& r) const { out["payloadBytes"] = r.payload_bytes; }
  void operator()(const rq::CopyDocument& r) const {
    out["payloadBytes"] = r.payload_bytes;
    out["formatted"] = r.formatted;
  }
  void operator()(const rq::PrintRecoveryKey& r) const { out["payloadBytes"] = r.payload_bytes; }
  void operator()(const rq::RemuxAudio& r) const {
    out["inputPath"] = r.input_path;
    out["outputPath"] = r.output_path;
    out["frames"] = r.frames;
    out["encoderDelayFrames"] = r.encoder_delay_frames;
  }
  void operator()(const rq::MonitorInput& r) const { out["deviceId"] = optional_value(r.device_id); }
  void operator()(const rq::StartCapture& r) const { out["deviceId"] = r.device_id; }
  void operator()(const rq::StartDictationCapture& r) const { out["deviceId"] = r.device_id; }
  void operator()(const rq::StartEnrollmentCapture& r) const { out["deviceId"] = r.device_id; }
  void operator()(const rq::PlayEnrollmentClip& r) const {
    out["samples"] = r.samples;
    out["payloadBytes"] = r.payload_bytes;
  }
  void operator()(const rq::SetVocabulary& r) const { out["payloadBytes"] = r.payload_bytes; }
  void operator()(const rq::EncodeBegin& r) const { out["sampleRate"] = r.sample_rate; }
  void operator()(const rq::EncodeAudio& r) const {
    out["samples"] = r.samples;
    out["payloadBytes"] = r.payload_bytes;
    out["sampleFormat"] = as_str(r.sample_format);
    out["utility"] = r.utility;
  }
  void operator()(const rq::BeginLive& r) const { put_model_paths(out, r.paths); }
  void operator()(const rq::LiveAudio& r) const {
    out["samples"] = r.samples;
    out["payloadBytes"] = r.payload_bytes;
    out["sampleFormat"] = as_str(r.sample_format);
  }
  void operator()(const rq::DictationStart& r) const {
    out["generation"] = r.generation;
    out["paths"] = model_paths_object(r.paths);
    out["maxTextCharacters"] = r.max_text_characters;
  }
  void operator()(const rq::DictationAudio& r) const {
    out["generation"] = r.generation;
    out["samples"] = r.samples;
    out["payloadBytes"] = r.payload_bytes;
    out["sampleFormat"] = as_str(r.sample_format);
  }
  void operator()(const rq::DictationFlush& r) const { out["generation"] = r.generation; }
  void operator()(const rq::DictationStop& r) const { out["generation"] = r.generation; }
  void operator()(const rq::KnowledgeEmbed& r) const {
    out["modelDir"] = r.model_dir;
    out["metalLibrary"] = r.kernel_library;
    out["modelFingerprint"] = r.model_fingerprint;
    out["payloadBytes"] = r.payload_bytes;
    out["texts"] = r.texts;
  }
  void operator()(const rq::KnowledgeRerank& r) const {
    out["modelDir"] = r.model_dir;
    out["metalLibrary"] = r.kernel_library;
    out["modelFingerprint"] = r.model_fingerprint;
    out["payloadBytes"] = r.payload_bytes;
    out["pairs"] = r.pairs;
  }
  void operator()(const rq::CancelRequest& r) const { out["targetId"] = r.target_id; }
  void operator()(const rq::VoiceEmbed& r) const {
    out["modelDir"] = r.model_dir;
    out["modelFingerprint"] = r.model_fingerprint;
    out["spanSamples"] = r.span_samples;
    out["payloadBytes"] = r.payload_bytes;
  }
  void operator()(const rq::VoiceDiarize& r) const {
    out["diarizerDir"] = r.diarizer_dir;
    out["diarizerComponent"] = r.diarizer_component;
    out["diarizerPreset"] = r.diarizer_preset;
    out["voiceActivityDir"] = r.voice_activity_dir;
    out["computeUnits"] = as_str(r.compute_units);
    out["samples"] = r.samples;
    out["payloadBytes"] = r.payload_bytes;
  }
  void operator()(const rq::LoadLanguageModel& r) const {
    out["modelDir"] = r.model_dir;
    out["metalLibrary"] = r.kernel_library;
  }
  void operator()(const rq::GenerateSummary& r) const {
    out["cacheKey"] = optional_value(r.cache_key);
    if (r.output_schema) out["outputSchema"] = *r.output_schema;
    out["payloadBytes"] = r.payload_bytes;
    out["maxTokens"] = r.max_tokens;
    out["temperature"] = shortest_f32(r.temperature);
    out["seed"] = r.seed;
    out["precision"] = as_str(r.precision);
    if (r.kv_bits) out["kvBits"] = static_cast<unsigned>(*r.kv_bits);
  }
  void operator()(const rq::ChatGenerate& r) const {
    out["cacheKey"] = r.cache_key;
    out["payloadBytes"] = r.payload_bytes;
    out["maxTokens"] = r.max_tokens;
    out["thinkingBudget"] = r.thinking_budget;
    out["useCache"] = r.use_cache;
    out["precision"] = as_str(r.precision);
    out["kvBits"] = optional_kv_bits(r.kv_bits);
  }
  void operator()(const rq::ChatRelease& r) const { out["cacheKey"] = optional_value(r.cache_key); }
  void operator()(const rq::Load& r) const { put_model_paths(out, r.paths); }
  void operator()(const rq::Prepare& r) const {
    out["scope"] = as_str(r.scope);
    out["models"] = model_paths_object(r.models);
  }
  void operator()(const rq::PrepareEmotion& r) const { put_emotion_paths(out, r.paths); }
  void operator()(const rq::LoadEmotion& r) const { put_emotion_paths(out, r.paths); }
  void operator()(const rq::ClassifyEmotion& r) const {
    out["windows"] = r.windows;
    out["payloadBytes"] = r.payload_bytes;
  }
  void operator()(const rq::TranscribeBegin& r) const {
    out["maxSamples"] = r.max_samples;
    out["concurrent"] = r.concurrent;
    out["reuseLiveDiarization"] = r.reuse_live_diarization;
  }
  void operator()(const rq::AudioChunk& r) const {
    out["samples"] = r.samples;
    out["payloadBytes"] = r.payload_bytes;
    out["sampleFormat"] = as_str(r.sample_format);
  }
  void operator()(const rq::AudioEnd& r) const { out["totalSamples"] = r.total_samples; }
};

}  // namespace

std::string_view request_tag(std::size_t declaration_index) {
  return declaration_index < kRequestTypeCount ? wire_name(static_cast<RequestType>(declaration_index))
                                               : std::string_view{};
}

std::string_view request_tag(const Request& request) { return request_tag(request.index()); }

ordered_json request_fields(const Request& request) {
  ordered_json out = ordered_json::object();
  std::visit(FieldWriter{out}, request);
  return out;
}

std::vector<std::byte> encode_pcm16(std::span<const std::int16_t> samples) {
  std::vector<std::byte> out;
  out.reserve(samples.size() * 2);
  for (const std::int16_t sample : samples) {
    const auto bits = static_cast<std::uint16_t>(sample);
    out.push_back(static_cast<std::byte>(bits & 0xFF));
    out.push_back(static_cast<std::byte>(bits >> 8));
  }
  return out;
}

std::vector<std::byte> encode_samples(std::span<const float> samples) {
  std::vector<std::byte> out;
  out.reserve(samples.size() * 4);
  for (const float sample : samples) {
    const auto bits = std::bit_cast<std::uint32_t>(sample);
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::byte>((bits >> shift) & 0xFF));
  }
  return out;
}

}  // namespace talvorin::ondevice::worker_codec
