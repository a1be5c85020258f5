#include <array>
#include <cmath>
#include <functional>

#include "ondevice/worker_codec/envelope.hpp"
#include "ondevice/worker_codec/json_reading.hpp"
#include "ondevice/worker_codec/text_rules.hpp"
#include "domain/uuid.hpp"
#include "platform/log/log.hpp"
#include "protocol/limits.hpp"

namespace talvorin::ondevice::worker_codec {
namespace {

using nlohmann::json;
using namespace detail;
namespace rs = response;
using ::talvorin::protocol::kResponseNames;
namespace limits = ::talvorin::protocol;

// ---- nested records ----

// A generation in its one written form, so it compares as the UUID it is.
std::string read_uuid(const json& value) {
  auto uuid = domain::Uuid::parse(as_text(value));
  if (!uuid) throw Undecodable{};
  return uuid->to_string();
}

protocol::VocabularyReplacement read_replacement(const json& value) {
  auto replacement = VocabularyReplacement::from_json(value);
  if (!replacement) throw Undecodable{};
  return {std::move(replacement->original), std::move(replacement->term)};
}

WordTiming read_word(const json& value) {
  const Fields f(value);
  WordTiming w;
  if (const json* probabilities = f.maybe("speakerProbabilities")) {
    if (as_array(*probabilities).size() != 8) throw Undecodable{};
    std::array<float, 8> values{};
    for (std::size_t i = 0; i < 8; ++i) values[i] = as_f32((*probabilities)[i]);
    w.speaker_probabilities = values;
  }
  w.text = as_text(f.need("text"));
  w.start = as_f64(f.need("start"));
  w.end = as_f64(f.need("end"));
  if (const json* confidence = f.maybe("confidence")) w.confidence = as_f32(*confidence);
  if (const json* vocabulary = f.maybe("vocabulary")) w.vocabulary = read_replacement(*vocabulary);
  return w;
}

std::vector<WordTiming> read_words(const json& value) {
  std::vector<WordTiming> out;
  for (const json& item : as_array(value)) out.push_back(read_word(item));
  return out;
}

SpeakerTurn read_turn(const json& value) {
  const Fields f(value);
  return {as_u64(f.need("channel")), as_f64(f.need("start")), as_f64(f.need("end"))};
}

std::vector<SpeakerTurn> read_turns(const json& value) {
  std::vector<SpeakerTurn> out;
  for (const json& item : as_array(value)) out.push_back(read_turn(item));
  return out;
}

VocabularyMeasurement read_measurement(const json& value) {
  const Fields f(value);
  f.only({"preparationMs", "lookupMs", "ctcMs", "ctcLoadMs", "scoringMs", "tokenizerLoads", "ctcModelLoads",
          "ctcComputations", "ctcAudioSeconds", "ctcEncodedSeconds", "ctcAudioFraction"});
  VocabularyMeasurement m;
  m.preparation_ms = as_f64(f.need("preparationMs"));
  m.lookup_ms = as_f64(f.need("lookupMs"));
  m.ctc_ms = as_f64(f.need("ctcMs"));
  m.ctc_load_ms = as_f64(f.need("ctcLoadMs"));
  m.scoring_ms = as_f64(f.need("scoringMs"));
  m.tokenizer_loads = as_u8(f.need("tokenizerLoads"));
  m.ctc_model_loads = as_u8(f.need("ctcModelLoads"));
  m.ctc_computations = as_u64(f.need("ctcComputations"));
  m.ctc_audio_seconds = as_f64(f.need("ctcAudioSeconds"));
  m.ctc_encoded_seconds = as_f64(f.need("ctcEncodedSeconds"));
  m.ctc_audio_fraction = as_f64(f.need("ctcAudioFraction"));
  return m;
}

LiveWords read_live_words(const Fields& f) {
  return {as_u64(f.need("confirmedOffset")), read_words(f.need("confirmed")), read_words(f.need("volatile"))};
}

LoadTimings read_load_timings(const Fields& f) {
  LoadTimings t;
  t.encoder_compute_units = as_text(f.need("encoderComputeUnits"));
  t.live_encoder_compute_units = as_text(f.need("liveEncoderComputeUnits"));
  t.reused = as_bool(f.need("reused"));
  t.asr_load_ms = as_u64(f.need("asrLoadMs"));
  t.diarizer_load_ms = as_u64(f.need("diarizerLoadMs"));
  t.compute_units = as_text(f.need("computeUnits"));
  return t;
}

// In a reply the record stands beside the envelope keys; in a receipt it stands alone.
EmotionPreparation preparation_fields(const Fields& f, bool in_reply) {
  if (in_reply) {
    f.only({"id", "protocolVersion", "type", "compileMs", "loadMs", "warmupMs", "computeUnits", "devicePlan"});
  } else {
    f.only({"compileMs", "loadMs", "warmupMs", "computeUnits", "devicePlan"});
  }
  EmotionPreparation p;
  p.compile_ms = as_u64(f.need("compileMs"));
  p.load_ms = as_u64(f.need("loadMs"));
  p.warmup_ms = as_u64(f.need("warmupMs"));
  p.compute_units = as_text(f.need("computeUnits"));
  p.device_plan = as_text(f.need("devicePlan"));
  return p;
}

HardwareExecutionProfile read_profile(const json& value) {
  const Fields f(value);
  f.only({"physicalMemoryBytes", "performanceCores", "gpuFamily", "metalWorkingSetBytes", "ramTier",
          "retainSpeechForLightweightWork", "retainLanguageAlongsideSpeech", "idleSeconds", "wiredMemoryBytes",
          "chatLookupActiveCeiling", "summaryPrefillStepSize", "retainStaticSummaryPrefix"});
  HardwareExecutionProfile p;
  p.physical_memory_bytes = as_u64(f.need("physicalMemoryBytes"));
  p.performance_cores = as_u64(f.need("performanceCores"));
  p.gpu_family = as_u8(f.need("gpuFamily"));
  (void)as_u64(f.need("metalWorkingSetBytes"));
  p.ram_tier = as_text(f.need("ramTier"));
  p.retain_speech_for_lightweight_work = as_bool(f.need("retainSpeechForLightweightWork"));
  p.retain_language_alongside_speech = as_bool(f.need("retainLanguageAlongsideSpeech"));
  p.idle_seconds = as_u64(f.need("idleSeconds"));
  p.wired_memory_bytes = as_u64(f.need("wiredMemoryBytes"));
  p.chat_lookup_active_ceiling = as_u64(f.need("chatLookupActiveCeiling"));
  p.summary_prefill_step_size = as_u64(f.need("summaryPrefillStepSize"));
  p.retain_static_summary_prefix = as_bool(f.need("retainStaticSummaryPrefix"));
  return p;
}

Microphone read_microphone(const json& value) {
  const Fields f(value);
  f.only({"id", "name", "isDefault"});
  return {as_text(f.need("id")), as_text(f.need("name")), as_bool(f.need("isDefault"))};
}

DictationDelta read_delta(const json& value) {
  const Fields f(value);
  f.only({"segment", "kind", "text"});
  return {as_u32(f.need("segment")), as_enum(f.need("kind"), kDictationTextKind), as_text(f.need("text"))};
}

// ---- bodies, by tag ----

// One reader per type, in declaration order; each reads its body from the whole header.
using BodyReader = Response (*)(const Fields&);

template <class T>
Response empty_body(const Fields&) {
  return T{};
}

Response read_transcribe_result(const Fields& f) {
  rs::TranscribeResult r;
  r.vocabulary = read_measurement(f.need("vocabulary"));
  r.words = read_words(f.need("words"));
  r.speaker_turns = read_turns(f.need("speakerTurns"));
  r.asr_ms = as_u64(f.need("asrMs"));
  r.diarize_ms = as_u64(f.need("diarizeMs"));
  r.compute_units = as_text(f.need("computeUnits"));
  return r;
}

Response read_live_ended(const Fields& f) {
  rs::LiveEnded r;
  const Fields vocabulary(f.need("vocabulary"));
  vocabulary.only({"segments", "milliseconds"});
  r.vocabulary = {as_u64(vocabulary.need("segments")), as_f64(vocabulary.need("milliseconds"))};
  r.restart_required = as_bool(f.need("restartRequired"));
  r.diarization_complete = as_bool(f.need("diarizationComplete"));
  const Fields coverage(f.need("speakerCoverage"));
  coverage.only({"receivedSamples", "matcherReceivedSamples", "droppedChunks"});
  r.speaker_coverage = {as_u64(coverage.need("receivedSamples")), as_u64(coverage.need("matcherReceivedSamples")),
                        as_u64(coverage.need("droppedChunks"))};
  r.speaker_turns = read_turns(f.need("speakerTurns"));
  r.snapshot = read_live_words(Fields(f.need("snapshot")));
  return r;
}

Response read_chat_done(const Fields& f) {
  rs::ChatDone r;
  r.text = as_text(f.need("text"));
  r.wire_prompt_tokens = as_u64(f.need("wirePromptTokens"));
  r.prompt_tokens = as_u64(f.need("promptTokens"));
  r.generated_tokens = as_u64(f.need("generatedTokens"));
  r.first_token_ms = as_u64(f.need("firstTokenMs"));
  r.total_ms = as_u64(f.need("totalMs"));
  r.prefill_ms = as_u64(f.need("prefillMs"));
  r.decode_ms = as_u64(f.need("decodeMs"));
  r.grammar_compile_ms = as_u64(f.need("grammarCompileMs"));
  r.thinking_tokens = as_u64(f.need("thinkingTokens"));
  r.wire_prefix_reused = as_bool(f.need("wirePrefixReused"));
  r.grammar_reused = as_bool(f.need("grammarReused"));
  r.peak_rss_bytes = as_u64(f.need("peakRssBytes"));
  r.reused_cache = as_bool(f.need("reusedCache"));
  r.rejected_calls = as_u64(f.need("rejectedCalls"));
  r.recovered_calls = as_u64(f.need("recoveredCalls"));
  r.precision = as_enum(f.need("precision"), kSummaryPrecision);
  return r;
}

Response read_summary_text(const Fields& f) {
  rs::SummaryText r;
  r.text = as_text(f.need("text"));
  r.prompt_tokens = as_u64(f.need("promptTokens"));
  r.generated_tokens = as_u64(f.need("generatedTokens"));
  r.prefill_ms = as_u64(f.need("prefillMs"));
  r.decode_ms = as_u64(f.need("decodeMs"));
  r.load_ms = as_u64(f.need("loadMs"));
  r.grammar_setup_ms = as_u64(f.need("grammarSetupMs"));
  r.first_token_ms = as_u64(f.need("firstTokenMs"));
  r.cache_limit_bytes = as_u64(f.need("cacheLimitBytes"));
  r.reached_token_limit = as_bool(f.need("reachedTokenLimit"));
  return r;
}

Response read_progress(const Fields& f) {
  rs::Progress r;
  r.stage = as_enum(f.need("stage"), kEngineStage);
  if (const json* v = f.maybe("completedFraction")) r.completed_fraction = as_f64(*v);
  if (const json* v = f.maybe("completedTokens")) r.completed_tokens = as_u64(*v);
  if (const json* v = f.maybe("totalTokens")) r.total_tokens = as_u64(*v);
  return r;
}

Response read_emotion_result(const Fields& f) {
  rs::EmotionResult r;
  for (const json& row : as_array(f.need("logits"))) {
    if (as_array(row).size() != 28) throw Undecodable{};
    std::array<float, 28>& logits = r.logits.emplace_back();
    for (std::size_t i = 0; i < 28; ++i) logits[i] = as_f32(row[i]);
  }
  return r;
}

Response read_hello(const Fields& f) {
  rs::Hello r;
  r.speech_engine_version = as_text(f.need("speechEngineVersion"));
  if (const json* hardware = f.maybe("hardware")) r.hardware = read_profile(*hardware);
  return r;
}

Response read_input_devices(const Fields& f) {
  rs::InputDevices r;
  for (const json& item : as_array(f.need("inputs"))) r.inputs.push_back(read_microphone(item));
  if (const json* monitors = f.maybe("monitors"))
    for (const json& item : as_array(*monitors)) r.monitors.push_back(read_microphone(item));
  return r;
}

Response read_dictation_text(const Fields& f) {
  rs::DictationText r;
  r.generation = read_uuid(f.need("generation"));
  for (const json& item : as_array(f.need("events"))) r.events.push_back(read_delta(item));
  r.stopped = as_bool(f.need("stopped"));
  return r;
}

template <class T>
Response capture_audio(const Fields& f) {
  return T{as_u64(f.need("payloadBytes")), as_u64(f.need("frames")), as_u64(f.need("samples"))};
}

template <class T>
Response capture_started(const Fields& f) {
  return T{as_text(f.need("deviceName")), as_bool(f.need("voiceIsolation"))};
}

constexpr std::array<BodyReader, kResponseTypeCount> kBodyReaders{
    empty_body<rs::ChatWarmed>,
    empty_body<rs::ChatWarmCancelled>,
    [](const Fields& f) -> Response { return rs::DictationReady{read_uuid(f.need("generation"))}; },
    read_dictation_text,
    capture_started<rs::DictationCaptureStarted>,
    capture_started<rs::EnrollmentCaptureStarted>,
    empty_body<rs::EnrollmentPlaybackStarted>,
    empty_body<rs::EnrollmentPlaybackStopped>,
    [](const Fields& f) -> Response {
      return rs::VoiceEmbedded{as_u64(f.need("payloadBytes")), as_u64(f.need("spans"))};
    },
    [](const Fields& f) -> Response {
      return rs::VoiceDiarized{read_turns(f.need("speakerTurns")), as_u64(f.need("loadMs")),
                               as_u64(f.need("diarizeMs"))};
    },
    [](const Fields& f) -> Response {
      return rs::KnowledgeEmbedded{as_u64(f.need("payloadBytes")), as_u64(f.need("texts"))};
    },
    [](const Fields& f) -> Response {
      return rs::KnowledgeReranked{as_u64(f.need("payloadBytes")), as_u64(f.need("pairs"))};
    },
    [](const Fields& f) -> Response {
      return rs::PdfDocument{as_u64(f.need("payloadBytes")), as_u64(f.need("pages"))};
    },
    [](const Fields& f) -> Response {
      return rs::DocumentCopied{as_u64(f.need("payloadBytes")), as_u64(f.need("plainTextBytes")),
                                as_u64(f.need("htmlBytes"))};
    },
    [](const Fields& f) -> Response { return rs::RecoveryPrinted{as_bool(f.need("printed"))}; },
    empty_body<rs::AudioRemuxed>,
    empty_body<rs::VocabularyReady>,
    empty_body<rs::LiveReady>,
    read_live_ended,
    [](const Fields& f) -> Response { return rs::LiveText{read_live_words(f)}; },
    empty_body<rs::CaptureHello>,
    [](const Fields& f) -> Response { return rs::CaptureMemoryPressure{as_bool(f.need("active"))}; },
    [](const Fields& f) -> Response {
      return rs::EncodeReady{as_u32(f.need("encoderDelayFrames")), as_u32(f.need("encoderTrailingFrames")),
                             as_u32(f.need("resamplerPaddingFrames"))};
    },
    empty_body<rs::EncodeAccepted>,
    [](const Fields& f) -> Response { return rs::EncodeFinished{as_u64(f.need("encodedPcmFrames"))}; },
    read_input_devices,
    [](const Fields& f) -> Response { return rs::MicrophoneAccess{as_bool(f.need("authorized"))}; },
    [](const Fields& f) -> Response {
      return rs::MicrophoneAccessStatus{as_enum(f.need("status"), kMicrophoneAccessStatus)};
    },
    empty_body<rs::CaptureMonitoring>,
    [](const Fields& f) -> Response {
      return rs::CaptureStarted{as_text(f.need("deviceName")), as_bool(f.need("voiceIsolation")),
                                as_u32(f.need("encoderDelayFrames"))};
    },
    empty_body<rs::CapturePaused>,
    empty_body<rs::CaptureResumed>,
    [](const Fields& f) -> Response { return rs::CaptureStopped{as_u64(f.need("recordedSamples"))}; },
    capture_audio<rs::AacFrames>,
    capture_audio<rs::Pcm16k>,
    [](const Fields& f) -> Response {
      return rs::Level{as_f32(f.need("level")), as_u64(f.need("recordedSamples"))};
    },
    [](const Fields& f) -> Response { return rs::MicMode{as_bool(f.need("voiceIsolation"))}; },
    empty_body<rs::DeviceLost>,
    [](const Fields& f) -> Response { return rs::CaptureFailure{as_enum(f.need("code"), kCaptureFailureCode)}; },
    [](const Fields& f) -> Response { return rs::SummaryPreview{as_text(f.need("text"))}; },
    [](const Fields& f) -> Response { return rs::SummaryError{as_enum(f.need("code"), kSummaryFailureCode)}; },
    [](const Fields& f) -> Response { return rs::KnowledgeError{as_enum(f.need("code"), kKnowledgeFailureCode)}; },
    read_hello,
    read_progress,
    [](const Fields& f) -> Response {
      return rs::ChatProgress{as_enum(f.need("stage"), kChatProgressStage), as_u64(f.need("completedTokens")),
                              as_u64(f.need("totalTokens"))};
    },
    [](const Fields& f) -> Response { return rs::ChatToolProgress{as_text(f.need("text"))}; },
    [](const Fields& f) -> Response { return rs::ChatDelta{as_text(f.need("text"))}; },
    [](const Fields& f) -> Response {
      return rs::ChatToolCall{as_text(f.need("name")), as_text(f.need("arguments")), as_text(f.need("callId"))};
    },
    empty_body<rs::ChatReleased>,
    read_chat_done,
    empty_body<rs::LanguageModelLoaded>,
    empty_body<rs::LanguageModelUnloaded>,
    read_summary_text,
    [](const Fields& f) -> Response { return rs::Loaded{read_load_timings(f)}; },
    empty_body<rs::EmotionLoaded>,
    [](const Fields& f) -> Response { return rs::EmotionPrepared{preparation_fields(f, true)}; },
    read_emotion_result,
    [](const Fields& f) -> Response {
      return rs::Prepared{as_enum(f.need("scope"), kPrepareScope), as_u64(f.need("warmupMs")), read_load_timings(f)};
    },
    read_transcribe_result,
    empty_body<rs::Shutdown>,
    [](const Fields& f) -> Response { return rs::Error{as_text(f.need("message"))}; },
};

// ---- header bounds ----

using Bound = std::optional<platform::log::Token>;

bool in(std::uint64_t value, std::uint64_t low, std::uint64_t high) { return value >= low && value <= high; }

Bound when(bool ok, platform::log::Token message) { return ok ? Bound{} : Bound{message}; }

Bound progress_bound(const rs::Progress& p) {
  if (p.completed_fraction) {
    const double v = *p.completed_fraction;
    const bool stage_ok = p.stage == EngineStage::Transcribing || p.stage == EngineStage::Diarizing;
    if (!stage_ok || !std::isfinite(v) || v < 0.0 || v > 1.0)
      return platform::log::Token("inference progress out of bounds");
  }
  std::uint64_t ceiling = 0;
  switch (p.stage) {
    case EngineStage::LoadingLanguageModel:
      ceiling = 1;
      break;
    case EngineStage::ReadingConversation:
      ceiling = 49'152;
      break;
    case EngineStage::WritingDraft:
      ceiling = limits::kMaxGeneratedTokens;
      break;
    default:
      return when(!p.completed_tokens && !p.total_tokens, "unexpected inference token progress");
  }
  const bool bare_draft =
      p.stage == EngineStage::WritingDraft && !p.completed_tokens && !p.total_tokens && !p.completed_fraction;
  if (bare_draft) return {};
  const bool ok =
      p.completed_tokens && p.total_tokens && *p.completed_tokens <= *p.total_tokens && in(*p.total_tokens, 1, ceiling);
  return when(ok, "summary progress out of bounds");
}

struct Bounds {
  template <class Other>
  Bound operator()(const Other&) const {
    return {};
  }

  Bound operator()(const rs::DictationText& r) const {
    return when(validate_dictation_batch(r.events), "dictation result out of bounds");
  }
  Bound operator()(const rs::VoiceEmbedded& r) const {
    return when(in(r.payload_bytes, 1, 65'536) && in(r.spans, 1, 8), "voice result out of bounds");
  }
  Bound operator()(const rs::VoiceDiarized& r) const {
    bool ok = r.speaker_turns.size() <= 24'000;
    for (const SpeakerTurn& t : r.speaker_turns) {
      ok = ok && t.channel <= 63 && std::isfinite(t.start) && t.start >= 0.0 && std::isfinite(t.end) &&
           t.start <= t.end && t.end <= 30.0;
    }
    return when(ok, "enrollment timeline out of bounds");
  }
  Bound operator()(const rs::KnowledgeEmbedded& r) const {
    return when(in(r.payload_bytes, 1, limits::kMaxEmbeddingReplyBytes) && in(r.texts, 1, limits::kMaxKnowledgeTexts),
                "knowledge result out of bounds");
  }
  Bound operator()(const rs::KnowledgeReranked& r) const {
    return when(in(r.payload_bytes, 1, limits::kMaxRerankReplyBytes) && in(r.pairs, 1, limits::kMaxRerankPairs),
                "rerank result out of bounds");
  }
  Bound operator()(const rs::PdfDocument& r) const {
    return when(in(r.payload_bytes, 20, 8'388'608) && in(r.pages, 1, 100), "document result out of bounds");
  }
  Bound operator()(const rs::DocumentCopied& r) const {
    return when(r.plain_text_bytes <= 2'097'152 && r.html_bytes <= 2'097'152 &&
                    r.payload_bytes == r.plain_text_bytes + r.html_bytes,
                "document copy out of bounds");
  }
  Bound operator()(const rs::EncodeReady& r) const {
    if (r.encoder_delay_frames > 48'000) return platform::log::Token("encoder priming out of bounds");
    if (r.encoder_trailing_frames > 48'000) return platform::log::Token("encoder trailing frames out of bounds");
    return when(r.resampler_padding_frames <= 48'000, "resampler padding out of bounds");
  }
  Bound operator()(const rs::EncodeFinished& r) const {
    return when(in(r.encoded_pcm_frames, 1, 432'000'000), "encoded PCM duration out of bounds");
  }
  Bound operator()(const rs::InputDevices& r) const {
    bool ok = r.inputs.size() <= 128 && r.monitors.size() <= 128;
    for (const auto* list : {&r.inputs, &r.monitors})
      for (const Microphone& m : *list)
        ok = ok && validate_device_id(m.id).has_value() && is_clean_text(m.name, 1, 512);
    return when(ok, "microphone list out of bounds");
  }
  Bound operator()(const rs::CaptureStarted& r) const {
    return when(r.encoder_delay_frames <= 48'000, "encoder priming out of bounds");
  }
  Bound operator()(const rs::CaptureStopped& r) const {
    return when(r.recorded_samples <= 144'160'000, "capture duration out of bounds");
  }
  Bound operator()(const rs::AacFrames& r) const {
    const bool ok = in(r.samples, 1'024, 266'240) && r.samples % 1'024 == 0 && r.payload_bytes >= r.samples / 128 &&
                    r.payload_bytes <= 8 * r.samples - r.samples / 1'024 && r.payload_bytes <= 1'048'576 &&
                    r.frames >= r.samples && r.frames <= 432'529'024;
    return when(ok, "capture AAC payload out of bounds");
  }
  Bound operator()(const rs::Pcm16k& r) const {
    const bool ok = in(r.samples, 1, 16'384) && r.payload_bytes == 4 * r.samples && r.frames <= 144'160'000;
    return when(ok, "capture PCM payload out of bounds");
  }
  Bound operator()(const rs::Level& r) const {
    const bool ok = std::isfinite(r.level) && r.level >= 0.0F && r.level <= 1.0F && r.recorded_samples <= 144'160'000;
    return when(ok, "capture level out of bounds");
  }
  Bound operator()(const rs::SummaryPreview& r) const {
    return when(r.text.size() <= 65'536, "summary preview out of bounds");
  }
  Bound operator()(const rs::Progress& r) const { return progress_bound(r); }
  Bound operator()(const rs::ChatProgress& r) const {
    const bool counted = r.stage == ChatProgressStage::Prefill;
    const bool ok = r.total_tokens <= 32'768 && r.completed_tokens <= r.total_tokens &&
                    (counted || (r.completed_tokens == 0 && r.total_tokens == 0));
    return when(ok, "chat progress out of bounds");
  }
  Bound operator()(const rs::ChatToolProgress& r) const {
    return when(r.text.size() <= 16'640, "chat tool prefix out of bounds");
  }
  Bound operator()(const rs::ChatDelta& r) const { return when(r.text.size() <= 65'536, "chat delta out of bounds"); }
  Bound operator()(const rs::ChatToolCall& r) const {
    const bool ok = is_clean_text(r.name, 1, 64) && r.arguments.size() <= 16'384 && is_clean_text(r.call_id, 1, 128);
    return when(ok, "chat tool call out of bounds");
  }
  Bound operator()(const rs::ChatDone& r) const {
    const bool ok = r.text.size() <= 65'536 && r.prompt_tokens <= 32'768 && r.wire_prompt_tokens <= 32'768 &&
                    r.generated_tokens <= limits::kMaxGeneratedTokens && r.thinking_tokens <= r.generated_tokens &&
                    r.grammar_compile_ms <= r.total_ms && r.first_token_ms <= r.total_ms && r.rejected_calls <= 64 &&
                    r.recovered_calls <= 64;
    return when(ok, "chat completion out of bounds");
  }
  Bound operator()(const rs::SummaryText& r) const {
    const bool ok =
        r.text.size() <= 65'536 && r.prompt_tokens <= 49'152 && r.generated_tokens <= limits::kMaxGeneratedTokens;
    return when(ok, "summary result out of bounds");
  }
};

std::optional<std::size_t> find_tag(std::string_view tag) {
  for (std::size_t i = 0; i < kResponseNames.size(); ++i) {
    if (kResponseNames[i] == tag) return i;
  }
  return std::nullopt;
}

std::optional<Envelope<Response>> parse_envelope(std::string_view text) {
  auto parsed = parse_strict(text);
  if (!parsed) return std::nullopt;
  try {
    const Fields f(*parsed);
    Envelope<Response> envelope;
    envelope.id = as_text(f.need("id"));
    envelope.protocol_version = as_u32(f.need("protocolVersion"));
    const auto index = find_tag(as_text(f.need("type")));
    if (!index) return std::nullopt;
    envelope.message = kBodyReaders[*index](f);
    return envelope;
  } catch (const Undecodable&) {
    return std::nullopt;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::string_view response_tag(std::size_t declaration_index) {
  return declaration_index < kResponseNames.size() ? kResponseNames[declaration_index] : std::string_view{};
}

std::string_view response_tag(const Response& response) { return response_tag(response.index()); }

std::optional<std::uint64_t> announced_payload_bytes(const Response& response) {
  return std::visit(
      [](const auto& body) -> std::optional<std::uint64_t> {
        using T = std::decay_t<decltype(body)>;
        if constexpr (std::is_same_v<T, rs::VoiceEmbedded> || std::is_same_v<T, rs::KnowledgeEmbedded> ||
                      std::is_same_v<T, rs::KnowledgeReranked> || std::is_same_v<T, rs::PdfDocument> ||
                      std::is_same_v<T, rs::DocumentCopied> || std::is_same_v<T, rs::AacFrames> ||
                      std::is_same_v<T, rs::Pcm16k>) {
          return body.payload_bytes;
        } else {
          return std::nullopt;
        }
      },
      response);
}

ProtocolResult<Envelope<Response>> decode_response_header(std::string_view header) {
  auto envelope = parse_envelope(header);
  if (!envelope) return std::unexpected(ProtocolError::fixed("response is not a known message"));
  if (envelope->protocol_version != kProtocolVersion) {
    return std::unexpected(ProtocolError::fixed("unsupported protocol version"));
  }
  if (const Bound broken = std::visit(Bounds{}, envelope->message))
    return std::unexpected(ProtocolError::fixed(*broken));
  return std::move(*envelope);
}

ProtocolResult<Envelope<Response>> decode_response_header(std::span<const std::byte> header) {
  return decode_response_header(std::string_view(reinterpret_cast<const char*>(header.data()), header.size()));
}

nlohmann::ordered_json emotion_preparation_json(const EmotionPreparation& preparation) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["compileMs"] = preparation.compile_ms;
  out["loadMs"] = preparation.load_ms;
  out["warmupMs"] = preparation.warmup_ms;
  out["computeUnits"] = preparation.compute_units;
  out["devicePlan"] = preparation.device_plan;
  return out;
}

std::optional<EmotionPreparation> read_emotion_preparation(const json& value) {
  try {
    return preparation_fields(Fields(value), false);
  } catch (const Undecodable&) {
    return std::nullopt;
  }
}

}  // namespace talvorin::ondevice::worker_codec
