// Reply headers as a worker writes them: every type decodes into its record, and a header
// that breaks a rule is refused with its fixed diagnostic before any caller sees it.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "ondevice/worker_codec/envelope.hpp"

namespace talvorin::ondevice::worker_codec {
namespace {

namespace rs = response;

// A reply header: envelope keys, the tag, then the body keys given as JSON members.
std::string reply(std::string_view type, std::string_view body = "", std::string_view id = "req-1", int version = 30) {
  std::string out = R"({"id":")" + std::string(id) + R"(","protocolVersion":)" + std::to_string(version) +
                    R"(,"type":")" + std::string(type) + "\"";
  if (!body.empty()) out += "," + std::string(body);
  return out + "}";
}

const std::string kWord = R"({"text":"sleep","start":0.5,"end":0.9,"confidence":0.75})";
const std::string kTurn = R"({"channel":1,"start":0.0,"end":2.5})";
const std::string kMeasurement =
    R"({"preparationMs":1,"lookupMs":2,"ctcMs":3,"ctcLoadMs":4,"scoringMs":5,"tokenizerLoads":1,"ctcModelLoads":1,)"
    R"("ctcComputations":1,"ctcAudioSeconds":2.5,"ctcEncodedSeconds":2.5,"ctcAudioFraction":1})";
const std::string kTimings =
    R"("encoderComputeUnits":"cpuOnly","liveEncoderComputeUnits":"cpuOnly","reused":false,"asrLoadMs":120,)"
    R"("diarizerLoadMs":40,"computeUnits":"cpuOnly")";
const std::string kProfile =
    R"({"physicalMemoryBytes":17179869184,"performanceCores":8,"gpuFamily":0,"metalWorkingSetBytes":0,)"
    R"("ramTier":"balanced16GB","retainSpeechForLightweightWork":true,"retainLanguageAlongsideSpeech":false,)"
    R"("idleSeconds":120,"wiredMemoryBytes":0,"chatLookupActiveCeiling":1000,"summaryPrefillStepSize":512,)"
    R"("retainStaticSummaryPrefix":true})";
// The hello reply's fields around a hardware profile; kProfile with its first `from` written as `to`.
std::string hello_with(const std::string& profile) { return R"("speechEngineVersion":"0.18.3","hardware":)" + profile; }
std::string profile_with(std::string_view from, std::string_view to) {
  std::string edited = kProfile;
  edited.replace(edited.find(from), from.size(), to);
  return edited;
}
const std::string kChatDone =
    R"("text":"Done.","wirePromptTokens":900,"promptTokens":900,"generatedTokens":12,"firstTokenMs":30,)"
    R"("totalMs":400,"prefillMs":200,"decodeMs":170,"grammarCompileMs":5,"thinkingTokens":0,"wirePrefixReused":false,)"
    R"("grammarReused":true,"peakRssBytes":0,"reusedCache":false,"rejectedCalls":0,"recoveredCalls":1,)"
    R"("precision":"float16")";
const std::string kSummaryText =
    R"("text":"{}","promptTokens":4000,"generatedTokens":300,"prefillMs":1,"decodeMs":2,"loadMs":3,)"
    R"("grammarSetupMs":4,"firstTokenMs":5,"cacheLimitBytes":6,"reachedTokenLimit":false)";
const std::string kGeneration = R"("generation":"0f8fad5b-d9cb-469f-a165-70867728950e")";

struct TypeCase {
  std::string_view type;
  std::string body;
};

std::vector<TypeCase> every_type() {
  return {
      {"chatWarmed", ""},
      {"chatWarmCancelled", ""},
      {"dictationReady", kGeneration},
      {"dictationText", kGeneration + R"(,"events":[{"segment":0,"kind":"final","text":"Hello."}],"stopped":true)"},
      {"dictationCaptureStarted", R"("deviceName":"Built-in","voiceIsolation":false)"},
      {"enrollmentCaptureStarted", R"("deviceName":"Built-in","voiceIsolation":true)"},
      {"enrollmentPlaybackStarted", ""},
      {"enrollmentPlaybackStopped", ""},
      {"voiceEmbedded", R"("payloadBytes":65536,"spans":8)"},
      {"voiceDiarized", R"("speakerTurns":[)" + kTurn + R"(],"loadMs":10,"diarizeMs":20)"},
      {"knowledgeEmbedded", R"("payloadBytes":100,"texts":2)"},
      {"knowledgeReranked", R"("payloadBytes":100,"pairs":2)"},
      {"pdfDocument", R"("payloadBytes":20,"pages":1)"},
      {"documentCopied", R"("payloadBytes":30,"plainTextBytes":10,"htmlBytes":20)"},
      {"recoveryPrinted", R"("printed":false)"},
      {"audioRemuxed", ""},
      {"vocabularyReady", ""},
      {"liveReady", ""},
      {"liveEnded", R"("vocabulary":{"segments":3,"milliseconds":12.5},"restartRequired":false,)"
                    R"("diarizationComplete":true,"speakerCoverage":{"receivedSamples":16000,)"
                    R"("matcherReceivedSamples":16000,"droppedChunks":0},"speakerTurns":[)" +
                        kTurn + R"(],"snapshot":{"confirmedOffset":2,"confirmed":[)" + kWord + R"(],"volatile":[]})"},
      {"liveText", R"("confirmedOffset":0,"confirmed":[],"volatile":[)" + kWord + "]"},
      {"captureHello", ""},
      {"captureMemoryPressure", R"("active":true)"},
      {"encodeReady", R"("encoderDelayFrames":2112,"encoderTrailingFrames":1024,"resamplerPaddingFrames":0)"},
      {"encodeAccepted", ""},
      {"encodeFinished", R"("encodedPcmFrames":48000)"},
      {"inputDevices", R"("inputs":[{"id":"alsa:1","name":"USB Mic","isDefault":true}])"},
      {"microphoneAccess", R"("authorized":true)"},
      {"microphoneAccessStatus", R"("status":"notDetermined")"},
      {"captureMonitoring", ""},
      {"captureStarted", R"("deviceName":"USB Mic","voiceIsolation":false,"encoderDelayFrames":2112)"},
      {"capturePaused", ""},
      {"captureResumed", ""},
      {"captureStopped", R"("recordedSamples":144000000)"},
      {"aacFrames", R"("payloadBytes":16,"frames":2048,"samples":2048)"},
      {"pcm16k", R"("payloadBytes":65536,"frames":16384,"samples":16384)"},
      {"level", R"("level":0.5,"recordedSamples":1600)"},
      {"micMode", R"("voiceIsolation":true)"},
      {"deviceLost", ""},
      {"captureFailure", R"("code":"inputOverflow")"},
      {"summaryPreview", R"("text":"Client reported")"},
      {"summaryError", R"("code":"tooLong")"},
      {"knowledgeError", R"("code":"cancelled")"},
      {"hello", hello_with(kProfile)},
      {"progress", R"("stage":"transcribing","completedFraction":0.25)"},
      {"chat.progress", R"("stage":"prefill","completedTokens":120,"totalTokens":900)"},
      {"chat.tool_progress", R"("text":"{\"q\":")"},
      {"chat.delta", R"("text":"The client")"},
      {"chat.tool_call", R"("name":"search","arguments":"{\"q\":\"sleep\"}","callId":"call-1")"},
      {"chat.released", ""},
      {"chat.done", kChatDone},
      {"summaryModelLoaded", ""},
      {"summaryModelUnloaded", ""},
      {"summaryText", kSummaryText},
      {"loaded", kTimings},
      {"emotionLoaded", ""},
      {"emotionPrepared", R"("compileMs":1,"loadMs":2,"warmupMs":3,"computeUnits":"cpuOnly","devicePlan":"cpu:all")"},
      {"emotionResult", R"("logits":[[)" +
                            [] {
                              std::string row = "0";
                              for (int i = 1; i < 28; ++i) row += "," + std::to_string(i);
                              return row;
                            }() +
                            "]]"},
      {"prepared", R"("scope":"liveRecording","warmupMs":850,)" + kTimings},
      {"transcribeResult", R"("vocabulary":)" + kMeasurement + R"(,"words":[)" + kWord + R"(],"speakerTurns":[)" +
                               kTurn + R"(],"asrMs":100,"diarizeMs":50,"computeUnits":"cpuOnly")"},
      {"shutdown", ""},
      {"error", R"("message":"")"},
  };
}

TEST(ResponseDecoding, EveryTypeDecodesIntoItsOwnVariant) {
  const auto cases = every_type();
  ASSERT_EQ(cases.size(), kResponseTypeCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].type));
    auto decoded = decode_response_header(reply(cases[i].type, cases[i].body, "req-7"));
    ASSERT_TRUE(decoded) << decoded.error().message();
    EXPECT_EQ(decoded->message.index(), i);
    EXPECT_EQ(response_tag(decoded->message), cases[i].type);
    EXPECT_EQ(decoded->id, "req-7");
    EXPECT_EQ(decoded->protocol_version, 30u);
    // Unknown top-level keys beside a body are ignored, except where the body is closed.
    if (cases[i].type != "emotionPrepared") {
      const std::string extra = cases[i].body.empty() ? R"("future":[1,{"a":null}])" : cases[i].body + R"(,"future":1)";
      EXPECT_TRUE(decode_response_header(reply(cases[i].type, extra))) << "with an extra key";
    }
  }
}

template <class T>
T decode_as(const std::string& header) {
  auto decoded = decode_response_header(header);
  EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error().message());
  EXPECT_TRUE(decoded && std::holds_alternative<T>(decoded->message));
  return decoded && std::holds_alternative<T>(decoded->message) ? std::get<T>(decoded->message) : T{};
}

TEST(ResponseDecoding, RecordsCarryTheirFields) {
  const auto ended = decode_as<rs::LiveEnded>(reply("liveEnded", every_type()[18].body));
  EXPECT_EQ(ended.vocabulary, (LiveVocabularyMeasurement{3, 12.5}));
  EXPECT_TRUE(ended.diarization_complete);
  EXPECT_FALSE(ended.restart_required);
  EXPECT_EQ(ended.speaker_coverage, (LiveSpeakerCoverage{16000, 16000, 0}));
  EXPECT_EQ(ended.speaker_turns, (std::vector<SpeakerTurn>{{1, 0.0, 2.5}}));
  EXPECT_EQ(ended.snapshot.confirmed_offset, 2u);
  ASSERT_EQ(ended.snapshot.confirmed.size(), 1u);
  EXPECT_EQ(ended.snapshot.confirmed[0].text, "sleep");
  EXPECT_EQ(ended.snapshot.confirmed[0].confidence, 0.75F);

  const auto result = decode_as<rs::TranscribeResult>(reply("transcribeResult", every_type()[58].body));
  EXPECT_EQ(result.vocabulary.tokenizer_loads, 1);
  EXPECT_EQ(result.vocabulary.ctc_audio_seconds, 2.5);
  EXPECT_EQ(result.asr_ms, 100u);
  EXPECT_EQ(result.compute_units, "cpuOnly");

  const auto hello = decode_as<rs::Hello>(reply("hello", every_type()[42].body));
  EXPECT_EQ(hello.speech_engine_version, "0.18.3");
  ASSERT_TRUE(hello.hardware);
  EXPECT_EQ(hello.hardware->physical_memory_bytes, 17179869184u);
  EXPECT_EQ(hello.hardware->ram_tier, "balanced16GB");
  EXPECT_EQ(hello.hardware->idle_seconds, 120u);
  EXPECT_TRUE(hello.hardware->retain_speech_for_lightweight_work);
  EXPECT_FALSE(decode_as<rs::Hello>(reply("hello", hello_with("null"))).hardware);
  EXPECT_FALSE(decode_as<rs::Hello>(reply("hello", R"("speechEngineVersion":"0.18.3")")).hardware);

  const auto prepared = decode_as<rs::Prepared>(reply("prepared", every_type()[57].body));
  EXPECT_EQ(prepared.scope, PrepareScope::LiveRecording);
  EXPECT_EQ(prepared.warmup_ms, 850u);
  EXPECT_EQ(prepared.timings.asr_load_ms, 120u);

  const auto done = decode_as<rs::ChatDone>(reply("chat.done", kChatDone));
  EXPECT_EQ(done.text, "Done.");
  EXPECT_EQ(done.recovered_calls, 1u);
  EXPECT_TRUE(done.grammar_reused);
  EXPECT_EQ(done.precision, talvorin::protocol::LanguageModelPrecision::Float16);

  const auto devices = decode_as<rs::InputDevices>(reply("inputDevices", every_type()[25].body));
  EXPECT_EQ(devices.inputs, (std::vector<Microphone>{{"alsa:1", "USB Mic", true}}));
  EXPECT_TRUE(decode_as<rs::InputDevices>(reply("inputDevices", R"("inputs":[])")).inputs.empty());

  const auto text = decode_as<rs::DictationText>(reply("dictationText", every_type()[3].body));
  EXPECT_EQ(text.generation, "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(text.events, (std::vector<DictationDelta>{{0, DictationTextKind::Final, "Hello."}}));

  EXPECT_EQ(decode_as<rs::Level>(reply("level", R"("level":0,"recordedSamples":0)")).level, 0.0F);
  EXPECT_EQ(decode_as<rs::Level>(reply("level", R"("level":1,"recordedSamples":0)")).level, 1.0F);
  EXPECT_EQ(decode_as<rs::SummaryError>(reply("summaryError", R"("code":"tooLong")")).code,
            LanguageModelFailureCode::TooLong);
  EXPECT_EQ(display_name(LanguageModelFailureCode::TooLong), "TooLong");
  EXPECT_EQ(decode_as<rs::EmotionResult>(reply("emotionResult", R"("logits":[])")).logits.size(), 0u);
  EXPECT_EQ(decode_as<rs::EmotionResult>(reply("emotionResult", every_type()[56].body)).logits[0][27], 27.0F);
  for (const auto& [status, name] : kMicrophoneAccessStatus) {
    EXPECT_EQ(decode_as<rs::MicrophoneAccessStatus>(
                  reply("microphoneAccessStatus", R"("status":")" + std::string(name) + "\""))
                  .status,
              status);
  }
  EXPECT_EQ(announced_payload_bytes(decode_as<rs::PdfDocument>(reply("pdfDocument", R"("payloadBytes":20,"pages":1)"))),
            20u);
  EXPECT_FALSE(announced_payload_bytes(rs::Shutdown{}));
}

struct RefusalCase {
  const char* name;
  std::string header;
  std::string_view want;  // empty: decodes
};

constexpr std::string_view kUnknown = "response is not a known message";

TEST(ResponseDecoding, MalformedHeadersAreRefusedAsAWhole) {
  const std::vector<RefusalCase> cases = {
      {"tag prefix", reply("chatWarm"), kUnknown},
      {"tag in another case", reply("Progress", R"("stage":"warmup")"), kUnknown},
      {"type missing", R"({"id":"req-1","protocolVersion":30})", kUnknown},
      {"type as number", R"({"id":"req-1","protocolVersion":30,"type":42})", kUnknown},
      {"id missing", R"({"protocolVersion":30,"type":"shutdown"})", kUnknown},
      {"version missing", R"({"id":"req-1","type":"shutdown"})", kUnknown},
      {"repeated id", R"({"id":"req-1","id":"req-2","protocolVersion":30,"type":"shutdown"})", kUnknown},
      {"repeated key in body", reply("chat.delta", R"("text":"a","text":"ab")"), kUnknown},
      {"repeated key nested",
       reply("liveText",
             R"("confirmedOffset":0,"confirmed":[{"text":"a","text":"b","start":0,"end":0}],"volatile":[])"),
       kUnknown},
      {"trailing text", reply("shutdown") + "x", kUnknown},
      {"trailing whitespace", " " + reply("shutdown") + "\n\t ", ""},
      {"not an object", R"(["shutdown"])", kUnknown},
      {"not json", "shutdown", kUnknown},
      {"not utf-8", reply("error", "\"message\":\"\xff\""), kUnknown},
      {"version 29", reply("hello", R"("speechEngineVersion":"0.18.3")", "req-1", 29), "unsupported protocol version"},
      {"unknown type and version 29", reply("hullo", "", "req-1", 29), kUnknown},
      {"no body with extra payloadBytes", reply("liveReady", R"("payloadBytes":12,"x":{"y":1})"), ""},
      {"deeply nested ignored key",
       reply("shutdown", R"("x":)" + std::string(500'000, '[') + std::string(500'000, ']')), ""},
      {"chat.done missing member", reply("chat.done", kChatDone.substr(0, kChatDone.rfind(','))), kUnknown},
      {"chat.done unknown precision",
       reply("chat.done",
             [] {
               std::string b = kChatDone;
               b.replace(b.find(R"("float16")"), 9, R"("half")");
               return b;
             }()),
       kUnknown},
      {"chat.done flag as number",
       reply("chat.done",
             [] {
               std::string b = kChatDone;
               b.replace(b.find(R"("reusedCache":false)"), 19, R"("reusedCache":1)");
               return b;
             }()),
       kUnknown},
      {"tokens with decimal point",
       reply("chat.progress", R"("stage":"loading","completedTokens":0,"totalTokens":0.0)"), kUnknown},
      {"tokens with exponent", reply("chat.progress", R"("stage":"prefill","completedTokens":1,"totalTokens":1e2)"),
       kUnknown},
      {"negative count", reply("captureStopped", R"("recordedSamples":-1)"), kUnknown},
      {"u32 overflow",
       reply("encodeReady", R"("encoderDelayFrames":4294967296,"encoderTrailingFrames":0,"resamplerPaddingFrames":0)"),
       kUnknown},
      {"fractional u32",
       reply("captureStarted", R"("deviceName":"m","voiceIsolation":false,"encoderDelayFrames":2112.0)"), kUnknown},
      {"u64 overflow", reply("captureStopped", R"("recordedSamples":18446744073709551616)"), kUnknown},
      {"summary code capitalised", reply("summaryError", R"("code":"TooLong")"), kUnknown},
      {"rerank failure name", reply("knowledgeError", R"("code":"invalidScores")"), kUnknown},
      {"chat stage capitalised", reply("chat.progress", R"("stage":"Loading","completedTokens":0,"totalTokens":0)"),
       kUnknown},
      {"tool call arguments object", reply("chat.tool_call", R"("name":"s","arguments":{},"callId":"c")"), kUnknown},
      {"stage capitalised", reply("progress", R"("stage":"Transcribing")"), kUnknown},
      {"stage unknown", reply("progress", R"("stage":"loading")"), kUnknown},
      {"fraction null is absent", reply("progress", R"("stage":"warmup","completedFraction":null)"), ""},
      {"loaded without reused",
       reply(
           "loaded",
           R"("encoderComputeUnits":"a","liveEncoderComputeUnits":"a","asrLoadMs":1,"diarizerLoadMs":1,"computeUnits":"a")"),
       kUnknown},
      {"prepared without warmup", reply("prepared", R"("scope":"dictation",)" + kTimings), kUnknown},
      {"prepared scope unknown", reply("prepared", R"("scope":"everything","warmupMs":1,)" + kTimings), kUnknown},
      {"emotionPrepared extra key",
       reply("emotionPrepared", R"("compileMs":1,"loadMs":2,"warmupMs":3,"computeUnits":"c","devicePlan":"d","x":0)"),
       kUnknown},
      {"emotionPrepared negative",
       reply("emotionPrepared", R"("compileMs":-1,"loadMs":2,"warmupMs":3,"computeUnits":"c","devicePlan":"d")"),
       kUnknown},
      {"emotionPrepared without its plan",
       reply("emotionPrepared", R"("compileMs":1,"loadMs":2,"warmupMs":3,"computeUnits":"c")"), kUnknown},
      {"emotionPrepared plan null",
       reply("emotionPrepared", R"("compileMs":1,"loadMs":2,"warmupMs":3,"computeUnits":"c","devicePlan":null)"),
       kUnknown},
      {"logits of 29",
       reply("emotionResult", R"("logits":[[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]])"), kUnknown},
      {"logits row of text", reply("emotionResult", R"("logits":["0"])"), kUnknown},
      {"inputs missing", reply("inputDevices", R"("monitors":[])"), kUnknown},
      {"monitors null", reply("inputDevices", R"("inputs":[],"monitors":null)"), ""},
      {"monitor extra key",
       reply("inputDevices", R"("inputs":[],"monitors":[{"id":"a","name":"b","isDefault":false,"x":1}])"), kUnknown},
      {"logits of 27", reply("emotionResult", R"("logits":[[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]])"),
       kUnknown},
      {"error without message", reply("error"), kUnknown},
      {"speaker probabilities of 7",
       reply(
           "liveText",
           R"("confirmedOffset":0,"confirmed":[{"text":"a","start":0,"end":0,"speakerProbabilities":[0,0,0,0,0,0,0]}],"volatile":[])"),
       kUnknown},
      {"tokenizer loads 300",
       reply(
           "transcribeResult", R"("vocabulary":)" +
                                   [] {
                                     std::string m = kMeasurement;
                                     m.replace(m.find(R"("tokenizerLoads":1)"), 18, R"("tokenizerLoads":300)");
                                     return m;
                                   }() +
                                   R"(,"words":[],"speakerTurns":[],"asrMs":0,"diarizeMs":0,"computeUnits":"all")"),
       kUnknown},
      {"measurement extra key",
       reply("transcribeResult",
             R"("vocabulary":)" + kMeasurement.substr(0, kMeasurement.size() - 1) +
                 R"(,"x":1},"words":[],"speakerTurns":[],"asrMs":0,"diarizeMs":0,"computeUnits":"all")"),
       kUnknown},
      {"replacement extra key",
       reply(
           "liveText",
           R"("confirmedOffset":0,"confirmed":[{"text":"a","start":0,"end":0,"vocabulary":{"source":"clinician","original":"a","term":"ab","x":1}}],"volatile":[])"),
       kUnknown},
      {"replacement other source",
       reply(
           "liveText",
           R"("confirmedOffset":0,"confirmed":[{"text":"a","start":0,"end":0,"vocabulary":{"source":"model","original":"a","term":"ab"}}],"volatile":[])"),
       kUnknown},
      {"unknown key in word ignored",
       reply("liveText", R"("confirmedOffset":0,"confirmed":[{"text":"a","start":0,"end":0,"x":1}],"volatile":[])"),
       ""},
      {"liveText without volatile", reply("liveText", R"("confirmedOffset":0,"confirmed":[])"), kUnknown},
      {"liveText offset -1", reply("liveText", R"("confirmedOffset":-1,"confirmed":[],"volatile":[])"), kUnknown},
      {"coverage extra key",
       reply("liveEnded",
             [] {
               std::string b = every_type()[18].body;
               b.replace(b.find(R"("droppedChunks":0})"), 18, R"("droppedChunks":0,"x":1})");
               return b;
             }()),
       kUnknown},
      {"live vocabulary extra key",
       reply("liveEnded",
             [] {
               std::string b = every_type()[18].body;
               b.replace(b.find(R"("milliseconds":12.5})"), 20, R"("milliseconds":12.5,"x":1})");
               return b;
             }()),
       kUnknown},
      {"unknown key in turn ignored",
       reply("voiceDiarized", R"("speakerTurns":[{"channel":1,"start":0,"end":1,"x":1}],"loadMs":1,"diarizeMs":1)"),
       ""},
      {"generation not a uuid", reply("dictationReady", R"("generation":"session-1")"), kUnknown},
      {"generation in capitals", reply("dictationReady", R"("generation":"0F8FAD5B-D9CB-469F-A165-70867728950E")"), ""},
      {"dictation kind draft",
       reply("dictationText", kGeneration + R"(,"events":[{"segment":0,"kind":"draft","text":""}],"stopped":false)"),
       kUnknown},
      {"dictation segment too wide",
       reply("dictationText",
             kGeneration + R"(,"events":[{"segment":4294967296,"kind":"final","text":""}],"stopped":false)"),
       kUnknown},
      {"dictation stopped as 1", reply("dictationText", kGeneration + R"(,"events":[],"stopped":1)"), kUnknown},
      {"dictation event extra key",
       reply("dictationText",
             kGeneration + R"(,"events":[{"segment":0,"kind":"final","text":"","x":1}],"stopped":false)"),
       kUnknown},
      {"input entry extra key",
       reply("inputDevices", R"("inputs":[{"id":"a","name":"b","isDefault":false,"device":3}])"), kUnknown},
      {"access status unknown", reply("microphoneAccessStatus", R"("status":"granted")"), kUnknown},
      {"capture code unknown", reply("captureFailure", R"("code":"exploded")"), kUnknown},
      {"printed as string", reply("recoveryPrinted", R"("printed":"true")"), kUnknown},
      {"profile thirteenth key", reply("hello", hello_with(kProfile.substr(0, kProfile.size() - 1) + R"(,"x":1})")),
       kUnknown},
      {"profile key missing", reply("hello", hello_with(kProfile.substr(0, kProfile.rfind(',')) + "}")), kUnknown},
      {"profile gpu family 256", reply("hello", hello_with(profile_with(R"("gpuFamily":0)", R"("gpuFamily":256)"))),
       kUnknown},
      {"profile without its working-set size",
       reply("hello", hello_with(profile_with(R"("metalWorkingSetBytes":0,)", ""))), kUnknown},
      {"profile working-set size negative",
       reply("hello", hello_with(profile_with(R"("metalWorkingSetBytes":0)", R"("metalWorkingSetBytes":-1)"))),
       kUnknown},
      {"profile hardware as list", reply("hello", hello_with("[]")), kUnknown},
      {"hello without version", reply("hello", R"("hardware":null)"), kUnknown},
      {"payload key missing", reply("knowledgeReranked", R"("payloadBytes":100)"), kUnknown},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_response_header(c.header);
    if (c.want.empty()) {
      EXPECT_TRUE(decoded) << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), c.want);
      EXPECT_FALSE(decoded.error().is_io());
    }
  }
}

std::string turns(std::string_view entries) {
  return R"("speakerTurns":[)" + std::string(entries) + R"(],"loadMs":1,"diarizeMs":1)";
}

std::string many(std::string_view item, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += (i ? "," : "") + std::string(item);
  return out;
}

std::string inputs(std::size_t count, std::string_view name = "Mic") {
  return R"("inputs":[)" + many(R"({"id":"a","name":")" + std::string(name) + R"(","isDefault":false})", count) + "]";
}

std::string tool_call(std::size_t name, std::size_t call_id, std::size_t arguments = 2) {
  return R"("name":")" + std::string(name, 'n') + R"(","arguments":")" + std::string(arguments, 'a') +
         R"(","callId":")" + std::string(call_id, 'c') + "\"";
}

TEST(ResponseBounds, EachTypeIsHeldToItsLimits) {
  const std::vector<RefusalCase> cases = {
      {"dictation 3 events",
       reply("dictationText", kGeneration + R"(,"events":[)" + many(R"({"segment":0,"kind":"partial","text":"a"})", 3) +
                                  R"(],"stopped":false)"),
       "dictation result out of bounds"},
      {"dictation event with CR",
       reply("dictationText",
             kGeneration + R"(,"events":[{"segment":0,"kind":"partial","text":"a\rb"}],"stopped":false)"),
       "dictation result out of bounds"},
      {"dictation tab and newline",
       reply("dictationText",
             kGeneration + R"(,"events":[{"segment":0,"kind":"partial","text":"a\tb\nc"}],"stopped":false)"),
       ""},
      {"voice 0 bytes", reply("voiceEmbedded", R"("payloadBytes":0,"spans":1)"), "voice result out of bounds"},
      {"voice 65537 bytes", reply("voiceEmbedded", R"("payloadBytes":65537,"spans":1)"), "voice result out of bounds"},
      {"voice 0 spans", reply("voiceEmbedded", R"("payloadBytes":10,"spans":0)"), "voice result out of bounds"},
      {"no turns", reply("voiceDiarized", turns("")), ""},
      {"turn channel 64", reply("voiceDiarized", turns(R"({"channel":64,"start":0,"end":1})")),
       "enrollment timeline out of bounds"},
      {"turn end 30.5", reply("voiceDiarized", turns(R"({"channel":1,"start":0,"end":30.5})")),
       "enrollment timeline out of bounds"},
      {"turn end 30", reply("voiceDiarized", turns(R"({"channel":63,"start":0,"end":30})")), ""},
      {"turn end before start", reply("voiceDiarized", turns(R"({"channel":1,"start":2,"end":1})")),
       "enrollment timeline out of bounds"},
      {"turn start -0.1", reply("voiceDiarized", turns(R"({"channel":1,"start":-0.1,"end":1})")),
       "enrollment timeline out of bounds"},
      {"knowledge 2 MiB + 1", reply("knowledgeEmbedded", R"("payloadBytes":2097153,"texts":1)"),
       "knowledge result out of bounds"},
      {"knowledge 33 texts", reply("knowledgeEmbedded", R"("payloadBytes":10,"texts":33)"),
       "knowledge result out of bounds"},
      {"rerank 16385 bytes", reply("knowledgeReranked", R"("payloadBytes":16385,"pairs":1)"),
       "rerank result out of bounds"},
      {"rerank 21 pairs", reply("knowledgeReranked", R"("payloadBytes":10,"pairs":21)"), "rerank result out of bounds"},
      {"pdf 19 bytes", reply("pdfDocument", R"("payloadBytes":19,"pages":1)"), "document result out of bounds"},
      {"pdf 8 MiB", reply("pdfDocument", R"("payloadBytes":8388608,"pages":100)"), ""},
      {"pdf 8 MiB + 1", reply("pdfDocument", R"("payloadBytes":8388609,"pages":1)"), "document result out of bounds"},
      {"pdf 101 pages", reply("pdfDocument", R"("payloadBytes":20,"pages":101)"), "document result out of bounds"},
      {"copy sizes that do not add up",
       reply("documentCopied", R"("payloadBytes":31,"plainTextBytes":10,"htmlBytes":20)"),
       "document copy out of bounds"},
      {"copy HTML over 2 MiB",
       reply("documentCopied", R"("payloadBytes":2097153,"plainTextBytes":0,"htmlBytes":2097153)"),
       "document copy out of bounds"},
      {"priming first",
       reply("encodeReady",
             R"("encoderDelayFrames":48001,"encoderTrailingFrames":48001,"resamplerPaddingFrames":48001)"),
       "encoder priming out of bounds"},
      {"trailing",
       reply("encodeReady", R"("encoderDelayFrames":0,"encoderTrailingFrames":48001,"resamplerPaddingFrames":48001)"),
       "encoder trailing frames out of bounds"},
      {"padding",
       reply("encodeReady", R"("encoderDelayFrames":0,"encoderTrailingFrames":0,"resamplerPaddingFrames":48001)"),
       "resampler padding out of bounds"},
      {"encoded 0", reply("encodeFinished", R"("encodedPcmFrames":0)"), "encoded PCM duration out of bounds"},
      {"encoded at limit", reply("encodeFinished", R"("encodedPcmFrames":432000000)"), ""},
      {"encoded above limit", reply("encodeFinished", R"("encodedPcmFrames":432000001)"),
       "encoded PCM duration out of bounds"},
      {"128 inputs", reply("inputDevices", inputs(128)), ""},
      {"129 inputs", reply("inputDevices", inputs(129)), "microphone list out of bounds"},
      {"empty name", reply("inputDevices", inputs(1, "")), "microphone list out of bounds"},
      {"513-byte name", reply("inputDevices", inputs(1, std::string(513, 'n'))), "microphone list out of bounds"},
      {"name with tab", reply("inputDevices", inputs(1, "a\\tb")), "microphone list out of bounds"},
      {"empty id", reply("inputDevices", R"("inputs":[{"id":"","name":"b","isDefault":false}])"),
       "microphone list out of bounds"},
      {"capture priming",
       reply("captureStarted", R"("deviceName":"m","voiceIsolation":false,"encoderDelayFrames":48001)"),
       "encoder priming out of bounds"},
      {"capture too long", reply("captureStopped", R"("recordedSamples":144160001)"), "capture duration out of bounds"},
      {"aac 16 bytes", reply("aacFrames", R"("payloadBytes":16,"frames":2048,"samples":2048)"), ""},
      {"aac 15 bytes", reply("aacFrames", R"("payloadBytes":15,"frames":2048,"samples":2048)"),
       "capture AAC payload out of bounds"},
      {"aac 16382 bytes", reply("aacFrames", R"("payloadBytes":16382,"frames":2048,"samples":2048)"), ""},
      {"aac 16383 bytes", reply("aacFrames", R"("payloadBytes":16383,"frames":2048,"samples":2048)"),
       "capture AAC payload out of bounds"},
      {"aac 1000 samples", reply("aacFrames", R"("payloadBytes":16,"frames":2048,"samples":1000)"),
       "capture AAC payload out of bounds"},
      {"aac frames behind", reply("aacFrames", R"("payloadBytes":16,"frames":2047,"samples":2048)"),
       "capture AAC payload out of bounds"},
      {"pcm 65535 bytes", reply("pcm16k", R"("payloadBytes":65535,"frames":16384,"samples":16384)"),
       "capture PCM payload out of bounds"},
      {"pcm 16385 samples", reply("pcm16k", R"("payloadBytes":65540,"frames":16385,"samples":16385)"),
       "capture PCM payload out of bounds"},
      {"level -0.0", reply("level", R"("level":-0.0,"recordedSamples":0)"), ""},
      {"level 1.0000001", reply("level", R"("level":1.0000001,"recordedSamples":0)"), "capture level out of bounds"},
      {"level -0.0000001", reply("level", R"("level":-0.0000001,"recordedSamples":0)"), "capture level out of bounds"},
      {"level huge", reply("level", R"("level":1e300,"recordedSamples":0)"), "capture level out of bounds"},
      {"level samples", reply("level", R"("level":0.5,"recordedSamples":144160001)"), "capture level out of bounds"},
      {"preview 65537 bytes", reply("summaryPreview", R"("text":")" + std::string(65'537, 'p') + "\""),
       "summary preview out of bounds"},
      {"fraction 0.5 transcribing", reply("progress", R"("stage":"transcribing","completedFraction":0.5)"), ""},
      {"fraction 1.5", reply("progress", R"("stage":"transcribing","completedFraction":1.5)"),
       "inference progress out of bounds"},
      {"fraction on warmup", reply("progress", R"("stage":"warmup","completedFraction":0.0)"),
       "inference progress out of bounds"},
      {"warmup bare", reply("progress", R"("stage":"warmup")"), ""},
      {"preparing_audio bare", reply("progress", R"("stage":"preparing_audio")"), ""},
      {"tokens on loading_asr", reply("progress", R"("stage":"loading_asr","completedTokens":1,"totalTokens":1)"),
       "unexpected inference token progress"},
      {"load model 0 of 1", reply("progress", R"("stage":"loading_summary_model","completedTokens":0,"totalTokens":1)"),
       ""},
      {"load model of 2", reply("progress", R"("stage":"loading_summary_model","completedTokens":0,"totalTokens":2)"),
       "summary progress out of bounds"},
      {"load model bare", reply("progress", R"("stage":"loading_summary_model")"), "summary progress out of bounds"},
      {"reading 49152",
       reply("progress", R"("stage":"reading_conversation","completedTokens":49152,"totalTokens":49152)"), ""},
      {"reading 49153", reply("progress", R"("stage":"reading_conversation","completedTokens":1,"totalTokens":49153)"),
       "summary progress out of bounds"},
      {"reading 10 of 9", reply("progress", R"("stage":"reading_conversation","completedTokens":10,"totalTokens":9)"),
       "summary progress out of bounds"},
      {"draft bare", reply("progress", R"("stage":"writing_draft")"), ""},
      {"draft only completed", reply("progress", R"("stage":"writing_draft","completedTokens":3)"),
       "summary progress out of bounds"},
      {"draft only total", reply("progress", R"("stage":"writing_draft","totalTokens":3)"),
       "summary progress out of bounds"},
      {"chat 0 of 0 generating", reply("chat.progress", R"("stage":"generating","completedTokens":0,"totalTokens":0)"),
       ""},
      {"chat 10 of 20 prefill", reply("chat.progress", R"("stage":"prefill","completedTokens":10,"totalTokens":20)"),
       ""},
      {"chat 10 of 20 loading", reply("chat.progress", R"("stage":"loading","completedTokens":10,"totalTokens":20)"),
       "chat progress out of bounds"},
      {"chat 21 of 20", reply("chat.progress", R"("stage":"prefill","completedTokens":21,"totalTokens":20)"),
       "chat progress out of bounds"},
      {"tool prefix 16641", reply("chat.tool_progress", R"("text":")" + std::string(16'641, 't') + "\""),
       "chat tool prefix out of bounds"},
      {"delta 65537", reply("chat.delta", R"("text":")" + std::string(65'537, 'd') + "\""), "chat delta out of bounds"},
      {"tool call at limits", reply("chat.tool_call", tool_call(64, 128, 16'384)), ""},
      {"tool call empty name", reply("chat.tool_call", tool_call(0, 1)), "chat tool call out of bounds"},
      {"tool call id 129", reply("chat.tool_call", tool_call(1, 129)), "chat tool call out of bounds"},
      {"tool call arguments 16385", reply("chat.tool_call", tool_call(1, 1, 16'385)), "chat tool call out of bounds"},
      {"tool call name newline", reply("chat.tool_call", R"("name":"a\nb","arguments":"","callId":"c")"),
       "chat tool call out of bounds"},
      {"done thinking above generated",
       reply("chat.done",
             [] {
               std::string b = kChatDone;
               b.replace(b.find(R"("thinkingTokens":0)"), 18, R"("thinkingTokens":13)");
               return b;
             }()),
       "chat completion out of bounds"},
      {"done first token after total",
       reply("chat.done",
             [] {
               std::string b = kChatDone;
               b.replace(b.find(R"("firstTokenMs":30)"), 17, R"("firstTokenMs":401)");
               return b;
             }()),
       "chat completion out of bounds"},
      {"summary 1536 tokens",
       reply("summaryText",
             [] {
               std::string b = kSummaryText;
               b.replace(b.find(R"("generatedTokens":300)"), 21, R"("generatedTokens":1536)");
               return b;
             }()),
       ""},
      {"summary 1537 tokens",
       reply("summaryText",
             [] {
               std::string b = kSummaryText;
               b.replace(b.find(R"("generatedTokens":300)"), 21, R"("generatedTokens":1537)");
               return b;
             }()),
       "summary result out of bounds"},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    const auto decoded = decode_response_header(c.header);
    if (c.want.empty()) {
      EXPECT_TRUE(decoded) << decoded.error().message();
    } else {
      ASSERT_FALSE(decoded);
      EXPECT_EQ(decoded.error().message(), c.want);
    }
  }
}

TEST(EmotionPreparationRecord, WritesItsFiveKeysInOrderAndReadsStrictly) {
  const auto read = read_emotion_preparation(
      nlohmann::json::parse(R"({"devicePlan":"cpu","computeUnits":"cpuOnly","warmupMs":3,"loadMs":2,"compileMs":1})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(emotion_preparation_json(*read).dump(),
            R"({"compileMs":1,"loadMs":2,"warmupMs":3,"computeUnits":"cpuOnly","devicePlan":"cpu"})");
  EXPECT_FALSE(read_emotion_preparation(nlohmann::json::parse(
      R"({"compileMs":1,"loadMs":2,"warmupMs":3,"computeUnits":"c","devicePlan":"d","extra":true})")));
}

TEST(StoredNames, AreReadExactly) {
  EXPECT_EQ(parse_stored("cpuOnly", kComputeUnits), ComputeUnits::CpuOnly);
  EXPECT_FALSE(parse_stored("CPUOnly", kComputeUnits));
  EXPECT_EQ(parse_stored("selectiveFloat16", kLanguageModelPrecision), LanguageModelPrecision::SelectiveFloat16);
  EXPECT_EQ(as_str(ComputeUnits::CpuAndGpu), "cpuAndGPU");
  EXPECT_EQ(message(CaptureFailureCode::ConverterFailed), message(CaptureFailureCode::CaptureStopped));
}

}  // namespace
}  // namespace talvorin::ondevice::worker_codec
