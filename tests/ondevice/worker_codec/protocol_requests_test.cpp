// Request headers as the worker reads them: exact bytes, key order, and the checks that
// keep a request off the pipe.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>

#include "ondevice/worker_codec/envelope.hpp"
#include "ondevice/worker_codec/knowledge_payloads.hpp"

namespace talvorin::ondevice::worker_codec {
namespace {

namespace rq = request;

// Drops the four-byte length prefix and returns the JSON after it. The input must hold at least
// four bytes, because the unsigned subtraction would otherwise wrap to a huge length.
std::string header_text(const std::vector<std::byte>& encoded) {
  return std::string(reinterpret_cast<const char*>(encoded.data()) + 4, encoded.size() - 4);
}

// Uses the non-fatal expectation because the fatal macros need a function that returns void. On
// failure it returns an empty string, so the caller's own comparison fails too and the missing
// value is not read.
std::string encode_json(std::string id, Request request) {
  auto encoded = encode_header(Envelope<Request>{std::move(id), kProtocolVersion, std::move(request)});
  EXPECT_TRUE(encoded.has_value());
  return encoded ? header_text(*encoded) : std::string();
}

// The values are positional, so their order must follow the fields of ModelPaths. The three
// compute units differ from one another, which lets a swapped pair show up in the JSON comparison.
ModelPaths sample_paths() {
  return ModelPaths{"/m/ctc",
                    "/m/asr",
                    "/m/live",
                    "/m/diar",
                    "segmentation",
                    "default",
                    "/m/vad",
                    ComputeUnits::CpuOnly,
                    ComputeUnits::All,
                    ComputeUnits::CpuAndGpu,
                    4};
}

// The JSON form of sample_paths(), to be changed together with it. It has no outer braces because
// BeginLive and Load write these keys directly into the header, while DictationStart and Prepare
// nest them under "paths" and "models" and add the braces in their own rows.
const std::string kPathsJson =
    R"("ctcDir":"/m/ctc","asrDir":"/m/asr","liveAsrDir":"/m/live","diarizerDir":"/m/diar",)"
    R"("diarizerComponent":"segmentation","diarizerPreset":"default","voiceActivityDir":"/m/vad",)"
    R"("computeUnits":"cpuOnly","encoderComputeUnits":"all","liveEncoderComputeUnits":"cpuAndGPU","asrParallelChunks":4)";

const std::string kGeneration = "0f8fad5b-d9cb-469f-a165-70867728950e";
// The parentheses matter: with braces, 64 and 'a' would be read as a list of two characters
// instead of a count and a fill character.
const std::string kFingerprint(64, 'a');

TEST(RequestHeader, HelloIsFiftyBytesWithItsLengthPrefix) {
  // Calls encode_header directly because encode_json strips the prefix that is examined here.
  auto encoded = encode_header(Envelope<Request>{"req-1", kProtocolVersion, rq::Hello{}});
  ASSERT_TRUE(encoded);
  // Four prefix bytes plus 50 bytes of JSON. The check is fatal so that the indexing below stays
  // in range.
  ASSERT_EQ(encoded->size(), 54u);
  // 0x32 is 50, and it comes first because the prefix is little-endian. It counts the JSON only,
  // not its own four bytes.
  EXPECT_EQ((*encoded)[0], std::byte{0x32});
  EXPECT_EQ((*encoded)[1], std::byte{0});
  EXPECT_EQ((*encoded)[2], std::byte{0});
  EXPECT_EQ((*encoded)[3], std::byte{0});
  EXPECT_EQ(header_text(*encoded), R"({"id":"req-1","protocolVersion":30,"type":"hello"})");
  // The id has the same length as before and "shutdown" is three letters longer than "hello", so
  // 50 becomes 53.
  EXPECT_EQ(encode_json("req-9", rq::Shutdown{}).size(), 53u);
}

// The body has no leading comma; the loop adds one when the body is not empty.
struct EncodeCase {
  Request request;
  std::string body;  // the keys after `type`, as written
};

TEST(RequestHeader, EveryTypeWritesItsKeysInCatalogueOrder) {
  const std::vector<EncodeCase> cases = {
      {rq::Hello{}, ""},
      {rq::WarmChat{10, LanguageModelPrecision::Float16, std::nullopt},
       R"("payloadBytes":10,"precision":"float16","kvBits":null)"},
      {rq::RenderDocument{12}, R"("payloadBytes":12)"},
      {rq::CopyDocument{12, true}, R"("payloadBytes":12,"formatted":true)"},
      {rq::PrintRecoveryKey{69}, R"("payloadBytes":69)"},
      {rq::RemuxAudio{"/a.m4a", "/b.m4a", 48000, 2112},
       R"("inputPath":"/a.m4a","outputPath":"/b.m4a","frames":48000,"encoderDelayFrames":2112)"},
      {rq::ListInputs{}, ""},
      {rq::RequestMicrophoneAccess{}, ""},
      {rq::MicrophoneAccessStatus{}, ""},
      {rq::MonitorInput{}, R"("deviceId":null)"},
      {rq::StartCapture{"mic-1"}, R"("deviceId":"mic-1")"},
      {rq::StartDictationCapture{"mic-1"}, R"("deviceId":"mic-1")"},
      {rq::StopDictationCapture{}, ""},
      {rq::StartEnrollmentCapture{"mic-1"}, R"("deviceId":"mic-1")"},
      {rq::StopEnrollmentCapture{}, ""},
      {rq::PlayEnrollmentClip{100, 400}, R"("samples":100,"payloadBytes":400)"},
      {rq::StopEnrollmentPlayback{}, ""},
      {rq::PauseCapture{}, ""},
      {rq::ResumeCapture{}, ""},
      {rq::StopCapture{}, ""},
      {rq::SetVocabulary{40}, R"("payloadBytes":40)"},
      {rq::EncodeBegin{44100}, R"("sampleRate":44100)"},
      {rq::EncodeAudio{10, 20, SampleFormat::Pcm16, true},
       R"("samples":10,"payloadBytes":20,"sampleFormat":"pcm16","utility":true)"},
      {rq::EncodeEnd{}, ""},
      {rq::BeginLive{sample_paths()}, kPathsJson},
      {rq::LiveAudio{10, 40, SampleFormat::Float32}, R"("samples":10,"payloadBytes":40,"sampleFormat":"float32")"},
      {rq::LiveSnapshot{}, ""},
      {rq::EndLive{}, ""},
      {rq::DictationStart{kGeneration, sample_paths(), 4096},
       R"("generation":"0f8fad5b-d9cb-469f-a165-70867728950e","paths":{)" + kPathsJson +
           R"(},"maxTextCharacters":4096)"},
      {rq::DictationAudio{kGeneration, 10, 20, SampleFormat::Pcm16},
       R"("generation":"0f8fad5b-d9cb-469f-a165-70867728950e","samples":10,"payloadBytes":20,"sampleFormat":"pcm16")"},
      {rq::DictationFlush{kGeneration}, R"("generation":"0f8fad5b-d9cb-469f-a165-70867728950e")"},
      {rq::DictationStop{kGeneration}, R"("generation":"0f8fad5b-d9cb-469f-a165-70867728950e")"},
      {rq::KnowledgeEmbed{"/k", "/k/lib", kFingerprint, 30, 1},
       R"("modelDir":"/k","metalLibrary":"/k/lib","modelFingerprint":")" + kFingerprint +
           R"(","payloadBytes":30,"texts":1)"},
      {rq::KnowledgeRerank{"/r", "/r/lib", kFingerprint, 30, 2},
       R"("modelDir":"/r","metalLibrary":"/r/lib","modelFingerprint":")" + kFingerprint +
           R"(","payloadBytes":30,"pairs":2)"},
      {rq::CancelRequest{"req-12"}, R"("targetId":"req-12")"},
      {rq::VoiceEmbed{"/v", kFingerprint, {32000, 48000}, 320000},
       R"("modelDir":"/v","modelFingerprint":")" + kFingerprint +
           R"(","spanSamples":[32000,48000],"payloadBytes":320000)"},
      {rq::VoiceDiarize{"/d", "seg", "pre", "/v", ComputeUnits::CpuAndNeuralEngine, 16000, 64000},
       R"("diarizerDir":"/d","diarizerComponent":"seg","diarizerPreset":"pre","voiceActivityDir":"/v","computeUnits":"cpuAndNeuralEngine","samples":16000,"payloadBytes":64000)"},
      {rq::LoadLanguageModel{"/s", "/s/lib"}, R"("modelDir":"/s","metalLibrary":"/s/lib")"},
      {rq::GenerateSummary{std::nullopt, std::nullopt, 100, 512, 0.7F, 42, LanguageModelPrecision::Checkpoint,
                           std::nullopt},
       R"("cacheKey":null,"payloadBytes":100,"maxTokens":512,"temperature":0.7,"seed":42,"precision":"checkpoint")"},
      {rq::GenerateSummary{"note_1", "{}", 100, 512, 0.1F, 7, LanguageModelPrecision::SelectiveFloat16, 8},
       R"("cacheKey":"note_1","outputSchema":"{}","payloadBytes":100,"maxTokens":512,"temperature":0.1,"seed":7,"precision":"selectiveFloat16","kvBits":8)"},
      {rq::UnloadLanguageModel{}, ""},
      {rq::ChatGenerate{"chat-1", 50, 256, 64, true, LanguageModelPrecision::Float16, std::nullopt},
       R"("cacheKey":"chat-1","payloadBytes":50,"maxTokens":256,"thinkingBudget":64,"useCache":true,"precision":"float16","kvBits":null)"},
      {rq::ChatRelease{}, R"("cacheKey":null)"},
      {rq::Load{sample_paths()}, kPathsJson},
      {rq::Prepare{PrepareScope::LiveRecording, sample_paths()},
       R"("scope":"liveRecording","models":{)" + kPathsJson + "}"},
      {rq::PrepareEmotion{{"/e", ComputeUnits::CpuOnly}}, R"("modelDir":"/e","computeUnits":"cpuOnly")"},
      {rq::LoadEmotion{{"/e", ComputeUnits::All}}, R"("modelDir":"/e","computeUnits":"all")"},
      {rq::ClassifyEmotion{2, 2048}, R"("windows":2,"payloadBytes":2048)"},
      {rq::TranscribeBegin{160000, false, true},
       R"("maxSamples":160000,"concurrent":false,"reuseLiveDiarization":true)"},
      {rq::AudioChunk{10, 20, SampleFormat::Pcm16}, R"("samples":10,"payloadBytes":20,"sampleFormat":"pcm16")"},
      {rq::AudioEnd{160000}, R"("totalSamples":160000)"},
      {rq::Shutdown{}, ""},
  };
  // One slot per request type, indexed by the variant's own index, so the rows may stand in any
  // order.
  std::vector<bool> seen(kRequestTypeCount, false);
  for (const EncodeCase& c : cases) {
    const std::string tag(request_tag(c.request));
    SCOPED_TRACE(tag);
    seen[c.request.index()] = true;
    // The tag comes from request_tag(), so a row cannot carry a stale name. The comparison
    // therefore holds the encoder and request_tag() to the same spelling.
    const std::string want =
        R"({"id":"req-3","protocolVersion":30,"type":")" + tag + "\"" + (c.body.empty() ? "" : "," + c.body) + "}";
    EXPECT_EQ(encode_json("req-3", c.request), want);
  }
  // A request type added to the variant without a row above fails here, and the message gives its
  // tag.
  for (std::size_t i = 0; i < seen.size(); ++i) EXPECT_TRUE(seen[i]) << request_tag(i);
}

TEST(RequestHeader, AHeaderOfExactlyTheLimitIsWrittenAndOneByteMoreIsNot) {
  // Measures the fixed part of the header with an empty device id, so the test keeps working if
  // the limit or the protocol version changes. The size excludes the length prefix, which means
  // the limit applies to the JSON alone.
  const std::string empty = encode_json("c", rq::StartCapture{""});
  const std::size_t fill = kMaxRequestHeaderBytes - empty.size();
  // An 'x' needs no escaping and adds exactly one byte, so the fill lands on the limit itself.
  EXPECT_EQ(encode_json("c", rq::StartCapture{std::string(fill, 'x')}).size(), kMaxRequestHeaderBytes);
  // Bypasses encode_json, which would record a test failure for a header that is meant to be
  // refused.
  auto too_large =
      encode_header(Envelope<Request>{"c", kProtocolVersion, rq::StartCapture{std::string(fill + 1, 'x')}});
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().message(), "request header too large");
}

TEST(RequestHeader, TextThatIsNotUtf8CannotBeEncoded) {
  // The bytes 0xFF and 0xFE occur in no valid UTF-8 text, so the encoder has to report an error
  // instead of writing them or replacing them.
  auto encoded = encode_header(Envelope<Request>{"c", kProtocolVersion, rq::StartCapture{"\xff\xfe"}});
  ASSERT_FALSE(encoded);
  EXPECT_EQ(encoded.error().message(), "request could not be encoded");
  EXPECT_EQ(encode_json("c", rq::StartCapture{"Mikrofon \xc3\xa4"}),
            "{\"id\":\"c\",\"protocolVersion\":30,\"type\":\"startCapture\",\"deviceId\":\"Mikrofon \xc3\xa4\"}");
}

// In 16 bits -2 is 0xFFFE, so its low byte FE comes first. As a 32-bit float 1.0 is 0x3F800000,
// which gives 00 00 80 3F.
TEST(PayloadEncoding, SamplesAreCopiedLittleEndian) {
  const std::int16_t pcm[] = {1, -2};
  EXPECT_EQ(encode_pcm16(pcm),
            (std::vector<std::byte>{std::byte{0x01}, std::byte{0x00}, std::byte{0xFE}, std::byte{0xFF}}));
  const float samples[] = {1.0F};
  EXPECT_EQ(encode_samples(samples),
            (std::vector<std::byte>{std::byte{0}, std::byte{0}, std::byte{0x80}, std::byte{0x3F}}));
  EXPECT_TRUE(encode_samples({}).empty());
}

// Adds no terminator, so the vector's size equals the text length. The requests below announce
// that number as their payload size; "{}" goes with 2.
std::vector<std::byte> bytes_of(std::string_view text) {
  std::vector<std::byte> out(text.size());
  std::memcpy(out.data(), text.data(), text.size());
  return out;
}

// Builds count equal samples, four bytes each, and can replace one of them to plant a bad value.
// For example, pcm(3, 0.0F, 1, 1.0000001F) encodes 0, a value just above 1, and 0 in 12 bytes. The
// default index SIZE_MAX is below no count, so by default nothing is replaced.
std::vector<std::byte> pcm(std::size_t count, float value = 0.25F, std::size_t odd_index = SIZE_MAX,
                           float odd_value = 0.0F) {
  std::vector<float> samples(count, value);
  if (odd_index < count) samples[odd_index] = odd_value;
  return encode_samples(samples);
}

// The request states a payload size and the payload has its own. They are kept apart so that a row
// can make them disagree, as the one announcing 3 bytes for "{}" does.
struct CheckCase {
  const char* name;
  Request request;
  std::vector<std::byte> payload;
  std::string_view want;  // empty: accepted
};

// Where a row targets a count, its byte size is kept consistent so that only the count can be at
// fault. Nine voice spans of 32,000 samples make 288,000 samples and 1,152,000 bytes, which agree,
// yet nine is refused. Eight spans of 160,000 pass with 5,120,000 bytes. Likewise 17 emotion
// windows come with 17 × 1,024 = 17,408 bytes. Sample formats set the width: 10 pcm16 samples need
// 20 bytes, and 40 is refused.
TEST(RequestChecks, BoundsAreCheckedBeforeWriting) {
  // NaN needs rows of its own, for PCM samples and for the summary temperature, because it slips
  // past checks that only ask whether a value is too low or too high.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Holds three texts and is reused with different announced counts. Announcing 3 passes, 4 gives
  // "knowledge text count differs", and 33 gives the payload bounds message. The last two messages
  // show that the announced count is first held to its limit and later compared with the parsed
  // list.
  const std::string embed_three = R"({"role":"document","texts":["a note","b","c"]})";
  // Two documents: announcing 2 pairs passes and 3 gives "rerank pair count differs". Rerank
  // refuses an empty model directory, while the accepted embed row has both of its paths empty, so
  // the two checks are not interchangeable.
  const std::string rerank_two = R"({"query":"sleep","documents":["one","two"]})";
  // In a raw string the \n stays as two characters, which JSON reads as an escaped line feed. The
  // payload therefore parses, and it is the blank text that gets refused, with "out of bounds"
  // rather than "is invalid".
  const std::string embed_blank = R"({"role":"query","texts":[" \n     "]})";
  // The key x breaks the strict reading, so the message is the parse error "rerank input is
  // invalid". The next string parses but has a blank second document, which gives "rerank input
  // out of bounds".
  const std::string rerank_extra = R"({"query":"q","documents":["a","b"],"x":1}    )";
  const std::string rerank_blank = R"({"query":"q","documents":["a","  "]})";
  // A payload is judged in stages, and the message tells which stage stopped it: sizes and paths
  // first, then content. A clip with 3 announced samples and 2 delivered fails on the payload,
  // while a complete clip with a sample above 1 fails on the PCM. The samples -1 and 1 themselves
  // are accepted. For chat, a thinking budget of 64 passes with only 1 output token, so the budget
  // is not limited by maxTokens. The last row shows that a type without bounds, here StartCapture
  // with an empty device id, is accepted.
  const std::vector<CheckCase> cases = {
      {"profile 8",
       rq::Load{[] {
         // The lambda is called on the spot, so the row can hold a copy of the sample paths with a
         // single field changed.
         auto p = sample_paths();
         // 8 is the highest accepted value; the next two rows step outside the range on either
         // side.
         p.asr_parallel_chunks = 8;
         return p;
       }()},
       {},
       ""},
      {"profile 9",
       rq::BeginLive{[] {
         auto p = sample_paths();
         // One above the limit, and on a different request type, so the check has to cover
         // BeginLive as well as Load.
         p.asr_parallel_chunks = 9;
         return p;
       }()},
       {},
       "speech execution profile is out of bounds"},
      {"profile 0",
       rq::Prepare{PrepareScope::Dictation,
                   [] {
                     auto p = sample_paths();
                     // Zero is refused too, so the lower end is 1. Here the paths are nested in
                     // Prepare next to a scope, and the check still has to reach them.
                     p.asr_parallel_chunks = 0;
                     return p;
                   }()},
       {},
       "speech execution profile is out of bounds"},
      {"diarizer preset empty", rq::VoiceDiarize{"/d", "c", "", "/v", ComputeUnits::All, 1, 4}, pcm(1),
       "enrollment diarizer paths out of bounds"},
      {"diarizer dir newline", rq::VoiceDiarize{"/d\n", "c", "p", "/v", ComputeUnits::All, 1, 4}, pcm(1),
       "enrollment diarizer paths out of bounds"},
      {"voice activity dir empty", rq::VoiceDiarize{"/d", "c", "p", "", ComputeUnits::All, 1, 4}, pcm(1),
       "enrollment diarizer paths out of bounds"},
      {"clip -1 and 1 pass", rq::PlayEnrollmentClip{2, 8}, encode_samples(std::vector<float>{-1.0F, 1.0F}), ""},
      {"clip sample above 1", rq::PlayEnrollmentClip{3, 12}, pcm(3, 0.0F, 1, 1.0000001F),
       "enrollment playback PCM out of bounds"},
      {"diarize NaN", rq::VoiceDiarize{"/d", "c", "p", "/v", ComputeUnits::All, 3, 12}, pcm(3, 0.0F, 2, nan),
       "enrollment playback PCM out of bounds"},
      {"clip too long", rq::PlayEnrollmentClip{480'001, 1'920'004}, pcm(480'001),
       "enrollment playback payload out of bounds"},
      {"clip payload short", rq::PlayEnrollmentClip{3, 12}, pcm(2), "enrollment playback payload out of bounds"},
      {"document empty", rq::RenderDocument{0}, {}, "document payload out of bounds"},
      {"document at limit", rq::CopyDocument{147'456, false}, std::vector<std::byte>(147'456), ""},
      {"document above limit", rq::RenderDocument{147'457}, std::vector<std::byte>(147'457),
       "document payload out of bounds"},
      {"recovery 69", rq::PrintRecoveryKey{69}, std::vector<std::byte>(69), ""},
      {"recovery 68", rq::PrintRecoveryKey{69}, std::vector<std::byte>(68), "recovery print payload out of bounds"},
      {"remux same paths", rq::RemuxAudio{"/a", "/a", 10, 0}, {}, "stored audio export request out of bounds"},
      {"remux relative path", rq::RemuxAudio{"a.m4a", "/b", 10, 0}, {}, "stored audio export request out of bounds"},
      {"remux with payload", rq::RemuxAudio{"/a", "/b", 10, 0}, std::vector<std::byte>(1),
       "stored audio export request out of bounds"},
      {"remux no frames", rq::RemuxAudio{"/a", "/b", 0, 0}, {}, "stored audio export request out of bounds"},
      {"vocabulary", rq::SetVocabulary{2}, bytes_of("{}"), ""},
      {"vocabulary mismatch", rq::SetVocabulary{3}, bytes_of("{}"), "vocabulary payload out of bounds"},
      {"cancel req-12", rq::CancelRequest{"req-12"}, {}, ""},
      {"cancel underscore", rq::CancelRequest{"req_12"}, {}, "cancel target is invalid"},
      {"cancel empty", rq::CancelRequest{""}, {}, "cancel target is invalid"},
      {"dictation limit",
       rq::DictationStart{kGeneration, sample_paths(), 4095},
       {},
       "dictation text limit is not supported"},
      // A generation is a UUID in the lower-case form the desktop writes, whatever the record holds.
      {"dictation generation upper case",
       rq::DictationFlush{"0F8FAD5B-D9CB-469F-A165-70867728950E"},
       {},
       "dictation generation is invalid"},
      {"dictation generation in braces",
       rq::DictationStop{"{0f8fad5b-d9cb-469f-a165-70867728950e}"},
       {},
       "dictation generation is invalid"},
      {"dictation start without generation",
       rq::DictationStart{"", sample_paths(), 4096},
       {},
       "dictation generation is invalid"},
      {"dictation audio without generation", rq::DictationAudio{"", 10, 20, SampleFormat::Pcm16},
       std::vector<std::byte>(20), "dictation generation is invalid"},
      {"embed fingerprint upper", rq::KnowledgeEmbed{"/k", "/l", std::string(64, 'A'), embed_three.size(), 3},
       bytes_of(embed_three), "knowledge payload out of bounds"},
      {"embed 33 texts", rq::KnowledgeEmbed{"/k", "/l", kFingerprint, embed_three.size(), 33}, bytes_of(embed_three),
       "knowledge payload out of bounds"},
      {"embed not json", rq::KnowledgeEmbed{"/k", "/l", kFingerprint, 3, 1}, bytes_of("abc"),
       "knowledge input is invalid"},
      {"embed blank text", rq::KnowledgeEmbed{"/k", "/l", kFingerprint, embed_blank.size(), 1}, bytes_of(embed_blank),
       "knowledge input out of bounds"},
      {"embed count differs", rq::KnowledgeEmbed{"/k", "/l", kFingerprint, embed_three.size(), 4},
       bytes_of(embed_three), "knowledge text count differs"},
      {"embed ok", rq::KnowledgeEmbed{"", "", kFingerprint, embed_three.size(), 3}, bytes_of(embed_three), ""},
      {"rerank empty model dir", rq::KnowledgeRerank{"", "/l", kFingerprint, rerank_two.size(), 2},
       bytes_of(rerank_two), "rerank payload out of bounds"},
      {"rerank extra key", rq::KnowledgeRerank{"/r", "/l", kFingerprint, rerank_extra.size(), 2},
       bytes_of(rerank_extra), "rerank input is invalid"},
      {"rerank blank document", rq::KnowledgeRerank{"/r", "/l", kFingerprint, rerank_blank.size(), 2},
       bytes_of(rerank_blank), "rerank input out of bounds"},
      {"rerank count differs", rq::KnowledgeRerank{"/r", "/l", kFingerprint, rerank_two.size(), 3},
       bytes_of(rerank_two), "rerank pair count differs"},
      {"rerank ok", rq::KnowledgeRerank{"/r", "/l", kFingerprint, rerank_two.size(), 2}, bytes_of(rerank_two), ""},
      {"voice 8 long spans", rq::VoiceEmbed{"/v", kFingerprint, std::vector<std::uint64_t>(8, 160'000), 5'120'000},
       pcm(1'280'000), ""},
      {"voice short span", rq::VoiceEmbed{"/v", kFingerprint, {31'999}, 127'996}, pcm(31'999),
       "voice payload out of bounds"},
      {"voice 9 spans", rq::VoiceEmbed{"/v", kFingerprint, std::vector<std::uint64_t>(9, 32'000), 1'152'000},
       pcm(288'000), "voice payload out of bounds"},
      {"voice infinite sample", rq::VoiceEmbed{"/v", kFingerprint, {32'000}, 128'000},
       pcm(32'000, 0.0F, 5, std::numeric_limits<float>::infinity()), "voice PCM out of bounds"},
      {"chunk 262144 float", rq::AudioChunk{262'144, 1'048'576, SampleFormat::Float32},
       std::vector<std::byte>(1'048'576), ""},
      {"chunk 262145", rq::AudioChunk{262'145, 1'048'580, SampleFormat::Float32}, std::vector<std::byte>(1'048'580),
       "audio payload out of bounds"},
      {"pcm16 10 samples 20 bytes", rq::LiveAudio{10, 20, SampleFormat::Pcm16}, std::vector<std::byte>(20), ""},
      {"pcm16 10 samples 40 bytes", rq::EncodeAudio{10, 40, SampleFormat::Pcm16, false}, std::vector<std::byte>(40),
       "audio payload out of bounds"},
      {"dictation audio no samples",
       rq::DictationAudio{kGeneration, 0, 0, SampleFormat::Pcm16},
       {},
       "audio payload out of bounds"},
      {"emotion 16 windows", rq::ClassifyEmotion{16, 16'384}, std::vector<std::byte>(16'384), ""},
      {"emotion 17 windows", rq::ClassifyEmotion{17, 17'408}, std::vector<std::byte>(17'408),
       "emotion payload out of bounds"},
      {"warm kv 4", rq::WarmChat{2, LanguageModelPrecision::Float16, 4}, bytes_of("{}"),
       "chat warm-up payload out of bounds"},
      {"warm kv 8", rq::WarmChat{2, LanguageModelPrecision::Float16, 8}, bytes_of("{}"), ""},
      {"chat budget 64", rq::ChatGenerate{"k", 2, 1, 64, false, LanguageModelPrecision::Float16, std::nullopt},
       bytes_of("{}"), ""},
      {"chat budget 65", rq::ChatGenerate{"k", 2, 1, 65, false, LanguageModelPrecision::Float16, std::nullopt},
       bytes_of("{}"), "chat request out of bounds"},
      {"chat no tokens", rq::ChatGenerate{"k", 2, 0, 0, false, LanguageModelPrecision::Float16, std::nullopt},
       bytes_of("{}"), "chat request out of bounds"},
      {"chat kv 4", rq::ChatGenerate{"k", 2, 1, 0, false, LanguageModelPrecision::Float16, 4}, bytes_of("{}"),
       "chat request out of bounds"},
      {"chat key with space", rq::ChatGenerate{"a b", 2, 1, 0, false, LanguageModelPrecision::Float16, 8},
       bytes_of("{}"), "chat request out of bounds"},
      {"release all", rq::ChatRelease{}, {}, ""},
      {"release bad key", rq::ChatRelease{std::string(129, 'k')}, {}, "chat cache identity out of bounds"},
      {"summary temperature 1",
       rq::GenerateSummary{std::nullopt, std::nullopt, 2, 1, 1.0F, 0, LanguageModelPrecision::Float16, 8},
       bytes_of("{}"), ""},
      {"summary temperature -0",
       rq::GenerateSummary{std::nullopt, std::nullopt, 2, 1, -0.0F, 0, LanguageModelPrecision::Float16, std::nullopt},
       bytes_of("{}"), ""},
      {"summary temperature NaN",
       rq::GenerateSummary{std::nullopt, std::nullopt, 2, 1, nan, 0, LanguageModelPrecision::Float16, std::nullopt},
       bytes_of("{}"), "summary payload out of bounds"},
      {"summary empty schema",
       rq::GenerateSummary{std::nullopt, "", 2, 1, 0.5F, 0, LanguageModelPrecision::Float16, std::nullopt},
       bytes_of("{}"), "summary payload out of bounds"},
      {"unchecked type", rq::StartCapture{""}, {}, ""},
  };
  for (const CheckCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Nothing is encoded or sent here: the request and its payload are checked as plain values,
    // which is why a refused pair needs no worker.
    const auto checked = check_request(c.request, c.payload);
    if (c.want.empty()) {
      EXPECT_TRUE(checked.has_value()) << (checked ? "" : checked.error().message());
    } else {
      // Fatal because error() may be read only after a refusal. An unexpected acceptance ends the
      // test at that row, and the trace names it.
      ASSERT_FALSE(checked.has_value());
      // Compares the complete message, so rewording one in check_request() means updating the rows
      // that expect it.
      EXPECT_EQ(checked.error().message(), c.want);
    }
  }
}

}  // namespace
}  // namespace talvorin::ondevice::worker_codec
