#include "frames/request.hpp"

#include <gtest/gtest.h>

namespace speech::frames {
namespace {

using nlohmann::json;

Request with(RequestType type, json header) {
  Request r;
  r.header.type = type;
  header["id"] = "r";
  header["protocolVersion"] = 30;
  header["type"] = std::string{wire_name(type)};
  r.json = header.dump();
  return r;
}

json paths() {
  return {{"ctcDir", "/m/ctc"},           {"liveAsrDir", "/m/live"},
          {"asrDir", "/m/asr"},           {"diarizerDir", "/m/d"},
          {"diarizerComponent", "c"},     {"diarizerPreset", "p"},
          {"voiceActivityDir", "/m/v"},   {"computeUnits", "cpuOnly"},
          {"encoderComputeUnits", "all"}, {"liveEncoderComputeUnits", "cpuAndGPU"},
          {"asrParallelChunks", 4}};
}

TEST(RequestRecords, DecodesBodiesBesideTheHeaderKeys) {
  auto begin = with(RequestType::TranscribeBegin,
                    {{"maxSamples", 16000}, {"concurrent", true}, {"reuseLiveDiarization", false}, {"extra", 1}})
                   .decode<TranscribeBegin>();
  ASSERT_TRUE(begin);
  EXPECT_EQ(begin->max_samples, 16000);
  EXPECT_TRUE(begin->concurrent);

  auto load = with(RequestType::Load, paths()).decode<WireModelPaths>();
  ASSERT_TRUE(load);
  EXPECT_EQ(load->compute_units, ComputeUnits::CpuOnly);
  EXPECT_EQ(load->asr_parallel_chunks, 4);

  auto prepare = with(RequestType::Prepare, {{"scope", "dictation"}, {"models", paths()}}).decode<Prepare>();
  ASSERT_TRUE(prepare);
  EXPECT_EQ(prepare->models, *load);
  EXPECT_EQ(prepare->scope, PrepareScope::Dictation);
}

TEST(RequestRecords, AnyDefectIsTheMissingFieldSentence) {
  struct Case {
    const char* name;
    RequestType type;
    json body;
    bool (*decode)(const Request&);
  };
  auto audio = [](const Request& r) { return bool(r.decode<AudioChunk>()); };
  auto begin = [](const Request& r) { return bool(r.decode<TranscribeBegin>()); };
  auto prepare = [](const Request& r) { return bool(r.decode<Prepare>()); };
  auto voice = [](const Request& r) { return bool(r.decode<VoiceBatchHeader>()); };
  json bad_paths = paths();
  bad_paths["asrParallelChunks"] = "4";
  json no_voice_activity = paths();
  no_voice_activity.erase("voiceActivityDir");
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
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Request r = with(c.type, c.body);
    EXPECT_FALSE(c.decode(r));
  }
  auto failed = with(RequestType::TranscribeBegin, {}).decode<TranscribeBegin>();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().description(), "The transcribeBegin request is missing a field.");
  auto chat = with(RequestType::ChatGenerate, {}).decode<CancelTarget>();
  EXPECT_EQ(chat.error().description(), "The chat.generate request is missing a field.");
}

}  // namespace
}  // namespace speech::frames
