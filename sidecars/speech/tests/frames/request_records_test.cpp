/*
 * Builds requests as JSON text and decodes them into typed records, checking which bodies are
 * accepted, how their fields are read and which sentence a refusal gives. Every request comes from
 * one helper that sets both the parsed type and the JSON, and the tests then call decode with the
 * record they want. A shared set of model paths is used whole, nested and with single keys
 * spoiled. The number cases sit at or just past the edge of an integer type, where a careless
 * conversion would wrap or lose digits.
 */
#include "frames/request.hpp"

#include <gtest/gtest.h>

namespace speech::frames {
namespace {

using nlohmann::json;

// Sets the type in two places, because decode is called on the Request while the body is read from
// the JSON text. The three header keys are written last and so replace any of the same name in the
// body. Of the parsed header only the type is filled in; a payloadBytes given here goes into the
// JSON alone. A body of {} arrives as a JSON null and becomes an object at the first key
// assignment.
Request with(RequestType type, json header) {
  Request r;
  r.header.type = type;
  header["id"] = "r";
  header["protocolVersion"] = 30;
  header["type"] = std::string{wire_name(type)};
  r.json = header.dump();
  return r;
}

// A full set of model paths that decodes as it stands. Load takes these keys at the top level and
// Prepare takes them under "models"; the defect tests copy the set and spoil or remove one key.
json paths() {
  return {{"ctcDir", "/m/ctc"},           {"liveAsrDir", "/m/live"},
          {"asrDir", "/m/asr"},           {"diarizerDir", "/m/d"},
          {"diarizerComponent", "c"},     {"diarizerPreset", "p"},
          {"voiceActivityDir", "/m/v"},   {"computeUnits", "cpuOnly"},
          {"encoderComputeUnits", "all"}, {"liveEncoderComputeUnits", "cpuAndGPU"},
          {"asrParallelChunks", 4}};
}

TEST(RequestRecords, DecodesBodiesBesideTheHeaderKeys) {
  // The "extra" key belongs to no field read here and must not make the decode fail.
  auto begin = with(RequestType::TranscribeBegin,
                    {{"maxSamples", 16000}, {"concurrent", true}, {"reuseLiveDiarization", false}, {"extra", 1}})
                   .decode<request::TranscribeBegin>();
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->max_samples, 16000);
  EXPECT_TRUE(begin->concurrent);

  auto load = with(RequestType::Load, paths()).decode<request::Load>();
  ASSERT_TRUE(load);
  EXPECT_EQ(load->paths.compute_units, ComputeUnits::CpuOnly);
  EXPECT_EQ(load->paths.asr_parallel_chunks, 4);

  auto prepare = with(RequestType::Prepare, {{"scope", "dictation"}, {"models", paths()}}).decode<request::Prepare>();
  ASSERT_TRUE(prepare);
  // The same keys must give equal records whether they lie beside the header keys or one level
  // down.
  EXPECT_EQ(prepare->models, load->paths);
  EXPECT_EQ(prepare->scope, PrepareScope::Dictation);
}

TEST(RequestRecords, AnyDefectIsTheMissingFieldSentence) {
  struct Case {
    const char* name;
    RequestType type;
    json body;
    // A plain function pointer is enough because the lambdas below capture nothing. Each one
    // reduces its own result type to a bool, which lets records of different types share one
    // table.
    bool (*decode)(const Request&);
  };
  auto audio = [](const Request& r) { return bool(r.decode<request::AudioChunk>()); };
  auto begin = [](const Request& r) { return bool(r.decode<request::TranscribeBegin>()); };
  auto prepare = [](const Request& r) { return bool(r.decode<request::Prepare>()); };
  auto voice = [](const Request& r) { return bool(r.decode<request::VoiceEmbed>()); };
  auto summary = [](const Request& r) { return bool(r.decode<request::GenerateSummary>()); };
  auto encoder = [](const Request& r) { return bool(r.decode<request::EncodeBegin>()); };
  auto start = [](const Request& r) { return bool(r.decode<request::StartCapture>()); };
  // Starts from one common draft body and overrides or adds the given keys, so each row states
  // only the value it is about.
  auto draft_with = [](json changes) {
    json out = {{"maxTokens", 1536}, {"temperature", 0}, {"seed", 1}, {"precision", "checkpoint"}};
    out.update(changes);
    return out;
  };
  json bad_paths = paths();
  // A number in quotes is not converted, even though its digits would fit the field.
  bad_paths["asrParallelChunks"] = "4";
  json no_voice_activity = paths();
  no_voice_activity.erase("voiceActivityDir");
  // The out-of-range rows use values that would look plausible after wrapping: kvBits 264 is 256 +
  // 8 and would become 8 in a byte, -8 would become 248, a sample rate of 4294967296 would become
  // 0 in 32 bits, and a seed of -1 would become the largest 64-bit number. An accepted row here
  // would therefore mean a silently changed value.
  const Case cases[] = {
      {"sample format differs in case", RequestType::AudioChunk, {{"samples", 1}, {"sampleFormat", "Float32"}}, audio},
      {"samples null", RequestType::AudioChunk, {{"samples", nullptr}, {"sampleFormat", "pcm16"}}, audio},
      {"samples fractional", RequestType::AudioChunk, {{"samples", 1.5}, {"sampleFormat", "pcm16"}}, audio},
      {"no reuseLiveDiarization", RequestType::TranscribeBegin, {{"maxSamples", 1}, {"concurrent", true}}, begin},
      {"boolean as number",
       RequestType::TranscribeBegin,
       {{"maxSamples", 1}, {"concurrent", 1}, {"reuseLiveDiarization", false}},
       begin},
      {"nested paths mistyped", RequestType::Prepare, {{"scope", "dictation"}, {"models", bad_paths}}, prepare},
      {"no voice-activity folder",
       RequestType::Prepare,
       {{"scope", "finalTranscription"}, {"models", no_voice_activity}},
       prepare},
      {"span list of strings", RequestType::VoiceEmbed, {{"spanSamples", {"1"}}}, voice},
      // Numbers outside their field's type are defects, never narrowed or wrapped.
      {"negative span",
       RequestType::VoiceEmbed,
       {{"modelDir", "/v"}, {"modelFingerprint", std::string(64, 'a')}, {"spanSamples", {-32000}}},
       voice},
      {"negative samples", RequestType::AudioChunk, {{"samples", -1}, {"sampleFormat", "pcm16"}}, audio},
      {"negative budget", RequestType::GenerateSummary, draft_with({{"maxTokens", -1}}), summary},
      {"kv bits past a byte", RequestType::GenerateSummary, draft_with({{"kvBits", 264}}), summary},
      {"negative kv bits", RequestType::GenerateSummary, draft_with({{"kvBits", -8}}), summary},
      {"negative seed", RequestType::GenerateSummary, draft_with({{"seed", -1}}), summary},
      {"sample rate past 32 bits", RequestType::EncodeBegin, {{"sampleRate", 4294967296}}, encoder},
      {"device mistyped", RequestType::StartCapture, {{"deviceId", 7}}, start},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = with(c.type, c.body);
    EXPECT_FALSE(c.decode(r));
  }
  // Only the three header keys are present, so every body field is absent. The sentence names the
  // request by its wire name and does not say which field was at fault.
  auto failed = with(RequestType::TranscribeBegin, {}).decode<request::TranscribeBegin>();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().description(), "The transcribeBegin request is missing a field.");
  // The record asked for is CancelRequest while the request's type is ChatGenerate: the sentence
  // follows the request's type, with the dot in its wire name kept.
  auto chat = with(RequestType::ChatGenerate, {}).decode<request::CancelRequest>();
  EXPECT_EQ(chat.error().description(), "The chat.generate request is missing a field.");
}

TEST(RequestRecords, ReadTheDraftRequestAtItsBounds) {
  // The seed is the largest unsigned 64-bit value, so reading it through a signed integer or a
  // double would change it. The integer temperature 1 must still be read into a float.
  const json header = {{"cacheKey", nullptr}, {"payloadBytes", 2097152},         {"maxTokens", 1536},
                       {"temperature", 1},    {"seed", 18446744073709551615ULL}, {"precision", "selectiveFloat16"},
                       {"kvBits", 8}};
  auto read = with(RequestType::GenerateSummary, header).decode<request::GenerateSummary>();
  ASSERT_TRUE(read);
  // A null cacheKey and an absent outputSchema both come out as no value.
  EXPECT_EQ(read->cache_key, std::nullopt);
  EXPECT_EQ(read->output_schema, std::nullopt);
  EXPECT_EQ(read->payload_bytes, 2097152u);
  EXPECT_EQ(read->max_tokens, 1536u);
  EXPECT_EQ(read->temperature, 1.0F);
  EXPECT_EQ(read->seed, 18446744073709551615ULL);
  EXPECT_EQ(read->precision, LanguageModelPrecision::SelectiveFloat16);
  EXPECT_EQ(read->kv_bits, std::uint8_t{8});

  // Absent kvBits and payloadBytes are nothing and 0, as the frame header reads them.
  json bare = header;
  bare.erase("kvBits");
  bare.erase("payloadBytes");
  auto plain = with(RequestType::GenerateSummary, bare).decode<request::GenerateSummary>();
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->kv_bits, std::nullopt);
  EXPECT_EQ(plain->payload_bytes, 0u);
}

TEST(RequestRecords, ReadTheWarmUpRequest) {
  auto warm = with(RequestType::WarmChat, {{"payloadBytes", 120}, {"precision", "checkpoint"}, {"kvBits", 8}})
                  .decode<request::WarmChat>();
  ASSERT_TRUE(warm);
  EXPECT_EQ(warm->payload_bytes, 120u);
  EXPECT_EQ(warm->precision, LanguageModelPrecision::Checkpoint);
  EXPECT_EQ(warm->kv_bits, std::uint8_t{8});
  // A null kvBits counts as not given. The precision is different: the two checks below refuse
  // both an unknown name and a missing one.
  auto unquantised =
      with(RequestType::WarmChat, {{"precision", "float16"}, {"kvBits", nullptr}}).decode<request::WarmChat>();
  ASSERT_TRUE(unquantised);
  EXPECT_EQ(unquantised->kv_bits, std::nullopt);
  EXPECT_FALSE(with(RequestType::WarmChat, {{"precision", "fast"}}).decode<request::WarmChat>());
  EXPECT_FALSE(with(RequestType::WarmChat, json::object()).decode<request::WarmChat>());
}

// The ways a field travels beyond its JSON type, each read as the handlers expect.
TEST(RequestRecords, FieldsReadByTheirForm) {
  // A release key that is not a text releases every conversation, as an absent one does.
  for (const json& key : {json(5), json(nullptr), json::array()}) {
    auto release = with(RequestType::ChatRelease, {{"cacheKey", key}}).decode<request::ChatRelease>();
    ASSERT_TRUE(release) << key.dump();
    EXPECT_EQ(release->cache_key, std::nullopt);
  }
  // A text key survives as given, which shows that the loop above loses its keys because of their
  // type and not because the field is ignored.
  EXPECT_EQ(with(RequestType::ChatRelease, {{"cacheKey", "c-1"}}).decode<request::ChatRelease>()->cache_key, "c-1");
  // A start without a device is a request the capture refuses as stopped, not a defect.
  for (const json& body : {json::object(), json{{"deviceId", nullptr}}}) {
    auto start = with(RequestType::StartCapture, body).decode<request::StartCapture>();
    ASSERT_TRUE(start) << body.dump();
    EXPECT_EQ(start->device_id, "");
  }
  // payloadBytes may be left to the frame header's 0, except where the record needs it said.
  auto chunk = with(RequestType::AudioChunk, {{"samples", 1}, {"sampleFormat", "pcm16"}}).decode<request::AudioChunk>();
  ASSERT_TRUE(chunk);
  EXPECT_EQ(chunk->payload_bytes, 0u);
  // These are the sample keys that the audio chunk above was accepted with, but here a missing
  // payloadBytes is a defect.
  EXPECT_FALSE(with(RequestType::EncodeAudio, {{"samples", 1}, {"sampleFormat", "pcm16"}, {"utility", false}})
                   .decode<request::EncodeAudio>());
  // Only an export's frame count takes the whole unsigned range; other counts stop at the signed one.
  const json remux = {{"inputPath", "/a.m4a"},
                      {"outputPath", "/b.m4a"},
                      {"frames", 18446744073709551615ULL},
                      {"encoderDelayFrames", 2112}};
  // 18446744073709551615 is 2^64 - 1, which no signed 64-bit count can hold.
  auto exported = with(RequestType::RemuxAudio, remux).decode<request::RemuxAudio>();
  ASSERT_TRUE(exported);
  EXPECT_EQ(exported->frames, 18446744073709551615ULL);
  json too_late = remux;
  // 2^32, one more than an unsigned 32-bit field can hold. The rest of the body is the one just
  // accepted, so the delay alone causes the refusal.
  too_late["encoderDelayFrames"] = 4294967296;
  EXPECT_FALSE(with(RequestType::RemuxAudio, too_late).decode<request::RemuxAudio>());
  // 9223372036854775808 is 2^63, one past the largest signed 64-bit value; wrapped, it would turn
  // into a negative sample count.
  EXPECT_FALSE(with(RequestType::TranscribeBegin,
                    {{"maxSamples", 9223372036854775808ULL}, {"concurrent", true}, {"reuseLiveDiarization", false}})
                   .decode<request::TranscribeBegin>());
}

}  // namespace
}  // namespace speech::frames
