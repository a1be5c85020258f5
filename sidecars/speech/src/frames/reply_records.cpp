#include "frames/reply_records.hpp"

namespace speech::frames {
namespace {

Body capture_started(const std::string& device_name, bool voice_isolation) {
  return Body{{"deviceName", device_name}, {"voiceIsolation", voice_isolation}};
}

Body microphone(const talvorin::protocol::Microphone& m) {
  return Body{{"id", m.id}, {"name", m.name}, {"isDefault", m.is_default}};
}

template <class Audio>
Body captured_audio(const Audio& a) {
  Body body = Body::object();
  body["payloadBytes"] = a.payload_bytes;
  body["frames"] = a.frames;
  body["samples"] = a.samples;
  return body;
}

Body text_body(const std::string& text) { return Body{{"text", text}}; }

Body load_timings(const talvorin::protocol::LoadTimings& t) {
  Body body = Body::object();
  body["encoderComputeUnits"] = t.encoder_compute_units;
  body["liveEncoderComputeUnits"] = t.live_encoder_compute_units;
  body["reused"] = t.reused;
  body["asrLoadMs"] = t.asr_load_ms;
  body["diarizerLoadMs"] = t.diarizer_load_ms;
  body["computeUnits"] = t.compute_units;
  return body;
}

}  // namespace

Body body_of(const response::DictationReady& r) { return Body{{"generation", r.generation}}; }
Body body_of(const response::DictationCaptureStarted& r) { return capture_started(r.device_name, r.voice_isolation); }
Body body_of(const response::EnrollmentCaptureStarted& r) { return capture_started(r.device_name, r.voice_isolation); }
Body body_of(const response::VoiceEmbedded& r) {
  Body body = Body::object();
  body["payloadBytes"] = r.payload_bytes;
  body["spans"] = r.spans;
  return body;
}
Body body_of(const response::KnowledgeEmbedded& r) {
  return Body{{"payloadBytes", r.payload_bytes}, {"texts", r.texts}};
}
Body body_of(const response::KnowledgeReranked& r) {
  return Body{{"payloadBytes", r.payload_bytes}, {"pairs", r.pairs}};
}
Body body_of(const response::PdfDocument& r) { return Body{{"payloadBytes", r.payload_bytes}, {"pages", r.pages}}; }
Body body_of(const response::DocumentCopied& r) {
  return Body{{"payloadBytes", r.payload_bytes}, {"plainTextBytes", r.plain_text_bytes}, {"htmlBytes", r.html_bytes}};
}
Body body_of(const response::RecoveryPrinted& r) { return Body{{"printed", r.printed}}; }
Body body_of(const response::CaptureMemoryPressure& r) {
  Body body = Body::object();
  body["active"] = r.active;
  return body;
}
Body body_of(const response::EncodeReady& r) {
  Body body = Body::object();
  body["encoderDelayFrames"] = r.encoder_delay_frames;
  body["encoderTrailingFrames"] = r.encoder_trailing_frames;
  body["resamplerPaddingFrames"] = r.resampler_padding_frames;
  return body;
}
Body body_of(const response::EncodeFinished& r) { return Body{{"encodedPcmFrames", r.encoded_pcm_frames}}; }
Body body_of(const response::InputDevices& r) {
  Body inputs = Body::array();
  for (const auto& input : r.inputs) inputs.push_back(microphone(input));
  Body body{{"inputs", inputs}};
  if (r.inputs.empty()) {
    Body monitors = Body::array();
    for (const auto& monitor : r.monitors) monitors.push_back(microphone(monitor));
    body["monitors"] = std::move(monitors);
  }
  return body;
}
Body body_of(const response::MicrophoneAccess& r) { return Body{{"authorized", r.authorized}}; }
Body body_of(const response::MicrophoneAccessStatus& r) { return Body{{"status", as_str(r.status)}}; }
Body body_of(const response::CaptureStarted& r) {
  return Body{{"deviceName", r.device_name},
              {"voiceIsolation", r.voice_isolation},
              {"encoderDelayFrames", r.encoder_delay_frames}};
}
Body body_of(const response::CaptureStopped& r) { return Body{{"recordedSamples", r.recorded_samples}}; }
Body body_of(const response::AacFrames& r) { return captured_audio(r); }
Body body_of(const response::Pcm16k& r) { return captured_audio(r); }
Body body_of(const response::Level& r) { return Body{{"level", r.level}, {"recordedSamples", r.recorded_samples}}; }
Body body_of(const response::MicMode& r) { return Body{{"voiceIsolation", r.voice_isolation}}; }
Body body_of(const response::CaptureFailure& r) { return Body{{"code", as_str(r.code)}}; }
Body body_of(const response::SummaryPreview& r) { return text_body(r.text); }
Body body_of(const response::SummaryError& r) { return Body{{"code", as_str(r.code)}}; }
Body body_of(const response::KnowledgeError& r) { return Body{{"code", as_str(r.code)}}; }
Body body_of(const response::ChatProgress& r) {
  return Body{{"stage", as_str(r.stage)}, {"completedTokens", r.completed_tokens}, {"totalTokens", r.total_tokens}};
}
Body body_of(const response::ChatToolProgress& r) { return text_body(r.text); }
Body body_of(const response::ChatDelta& r) { return text_body(r.text); }
Body body_of(const response::ChatToolCall& r) {
  return Body{{"name", r.name}, {"arguments", r.arguments}, {"callId", r.call_id}};
}
Body body_of(const response::ChatDone& r) {
  Body body = Body::object();
  body["text"] = r.text;
  body["promptTokens"] = r.prompt_tokens;
  body["wirePromptTokens"] = r.wire_prompt_tokens;
  body["generatedTokens"] = r.generated_tokens;
  body["firstTokenMs"] = r.first_token_ms;
  body["totalMs"] = r.total_ms;
  body["prefillMs"] = r.prefill_ms;
  body["decodeMs"] = r.decode_ms;
  body["grammarCompileMs"] = r.grammar_compile_ms;
  body["thinkingTokens"] = r.thinking_tokens;
  body["wirePrefixReused"] = r.wire_prefix_reused;
  body["grammarReused"] = r.grammar_reused;
  body["peakRssBytes"] = r.peak_rss_bytes;
  body["reusedCache"] = r.reused_cache;
  body["rejectedCalls"] = r.rejected_calls;
  body["recoveredCalls"] = r.recovered_calls;
  body["precision"] = as_str(r.precision);
  return body;
}
Body body_of(const response::SummaryText& r) {
  Body body = Body::object();
  body["text"] = r.text;
  body["promptTokens"] = r.prompt_tokens;
  body["generatedTokens"] = r.generated_tokens;
  body["prefillMs"] = r.prefill_ms;
  body["decodeMs"] = r.decode_ms;
  body["loadMs"] = r.load_ms;
  body["grammarSetupMs"] = r.grammar_setup_ms;
  body["firstTokenMs"] = r.first_token_ms;
  body["cacheLimitBytes"] = r.cache_limit_bytes;
  body["reachedTokenLimit"] = r.reached_token_limit;
  return body;
}
Body body_of(const response::Loaded& r) { return load_timings(r.timings); }
Body body_of(const response::Prepared& r) {
  Body body = load_timings(r.timings);
  body["warmupMs"] = r.warmup_ms;
  body["scope"] = as_str(r.scope);
  return body;
}
Body body_of(const response::Progress& r) {
  Body body = Body::object();
  body["stage"] = as_str(r.stage);
  if (r.completed_fraction) body["completedFraction"] = *r.completed_fraction;
  if (r.completed_tokens) body["completedTokens"] = *r.completed_tokens;
  if (r.total_tokens) body["totalTokens"] = *r.total_tokens;
  return body;
}
Body body_of(const response::EmotionPrepared& r) {
  Body body = Body::object();
  body["compileMs"] = r.preparation.compile_ms;
  body["loadMs"] = r.preparation.load_ms;
  body["warmupMs"] = r.preparation.warmup_ms;
  body["computeUnits"] = r.preparation.compute_units;
  body["devicePlan"] = r.preparation.device_plan;
  return body;
}
Body body_of(const response::EmotionResult& r) {
  Body logits = Body::array();
  for (const auto& row : r.logits) logits.push_back(row);
  return Body{{"logits", std::move(logits)}};
}
Body body_of(const response::Error& r) { return Body{{"message", r.message}}; }

}  // namespace speech::frames
