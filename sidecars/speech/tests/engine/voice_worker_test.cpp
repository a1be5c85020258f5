// voice.embed and voice.diarize answered by the real worker over its pipes, on a random-weight
// speaker model and the Silero detector converted from its pinned weights.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <fstream>
#include <random>

#include "campplus_test_model.hpp"
#include "frames/failure.hpp"
#include "silero_vad_conversion.hpp"
#include "speaker/silero_voice_activity.hpp"
#include "worker_session.hpp"

namespace speech::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Bytes;
using testing::WorkerSession;

// Sends generated clips to the worker process and checks the vectors, the speaker turns and the
// message given for each refusal. The fixture lays out model folders under a temporary directory,
// and the helpers turn lists of floats into a payload and pair it with a header that states the
// lengths. Each test keeps one worker through good and bad requests, so a good request after a
// failure shows that the worker goes on serving. The waits search from the session's first frame,
// so every request on a worker needs an id of its own.
Bytes samples_payload(const std::vector<std::vector<float>>& spans) {
  Bytes out;
  for (const auto& span : spans)
    for (float s : span) {
      // Written low byte first whatever the machine's order: 1.0F has the bits 0x3F800000 and
      // becomes 00 00 80 3F. Spans follow each other with no separator, so only the lengths in the
      // header tell where one ends.
      const auto bits = std::bit_cast<std::uint32_t>(s);
      for (int b = 0; b < 4; ++b) out.push_back(std::uint8_t(bits >> (8 * b)));
    }
  return out;
}

// Noise over a slow sine, repeatable for a given seed. The noise has no bound of its own, so the
// sum is clamped to -1 to 1; the worker refuses a diarize clip with a sample above 1.
std::vector<float> voice(std::size_t n, std::uint32_t seed) {
  std::mt19937 random(seed);
  std::normal_distribution<float> d(0.0F, 0.2F);
  std::vector<float> out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = std::clamp(d(random) + 0.3F * float(std::sin(0.05 * double(i))), -1.0F, 1.0F);
  return out;
}

// The reply to request `id`, allowing for a loaded machine: the model loads for every request.
std::optional<testing::ResponseFrame> embed(WorkerSession& worker, const std::string& id, const json& header,
                                            const Bytes& payload) {
  // The first frame with this id is taken whatever its type, so an error comes back as a reply as
  // well. The result is empty only when nothing arrives within the 180 seconds.
  worker.send(testing::request(id, "voice.embed", header, payload));
  return worker.wait_for([&](const testing::ResponseFrame& f) { return f.header.value("id", "") == id; }, 0,
                         std::chrono::seconds(180));
}

// Gives each test a working speaker model in "model" and a folder without one in "empty". The
// tests add further folders beside them, and all go together at the end.
class VoiceWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folder.
    folder_ = fs::temp_directory_path() / ("talvorin-voice-worker-" + std::to_string(::getpid()));
    testing::write_campplus_model(folder_ / "model" / "campplus.gguf");
    fs::create_directories(folder_ / "empty");
  }
  void TearDown() override {
    // With an error code the removal reports a failure instead of throwing out of the teardown.
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  // The span lengths are in samples and must be in the order the spans take in the payload.
  json request(const std::string& folder, const std::vector<std::int64_t>& spans) const {
    return {
        {"modelDir", (folder_ / folder).string()}, {"modelFingerprint", std::string(64, 'c')}, {"spanSamples", spans}};
  }
  fs::path folder_;
};

TEST_F(VoiceWorker, AnswersVectorsAsAJsonPayloadAndRefusesAMissingModel) {
  WorkerSession worker({});
  const std::vector<std::vector<float>> spans{voice(32'000, 1), voice(40'000, 2)};
  // The two spans make 72,000 samples, a payload of 288,000 bytes, which the worker has to cut
  // after sample 32,000.
  auto reply = embed(worker, "1", request("model", {32'000, 40'000}), samples_payload(spans));
  ASSERT_TRUE(reply) << worker.standard_error();
  ASSERT_EQ(reply->header["type"], "voiceEmbedded") << reply->text << worker.standard_error();
  EXPECT_EQ(reply->header["spans"], 2);
  ASSERT_EQ(reply->header["payloadBytes"].get<std::size_t>(), reply->payload.size());
  // The ordered type keeps the keys as they were written. The plain json type sorts them, and the
  // comparison of key order below would then say nothing about the reply.
  const auto result = nlohmann::ordered_json::parse(reply->payload.begin(), reply->payload.end());
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"modelFingerprint", "vectors", "loadMs", "embeddingMs"}));
  EXPECT_EQ(result["modelFingerprint"], std::string(64, 'c'));
  ASSERT_EQ(result["vectors"].size(), 2U);
  for (const auto& vector : result["vectors"]) {
    ASSERT_EQ(vector.size(), 192U);
    double squares = 0;
    for (const auto& v : vector) squares += v.get<double>() * v.get<double>();
    // Each vector has length one. The tolerance covers rounding in the 192 values and in their
    // decimal form.
    EXPECT_NEAR(std::sqrt(squares), 1.0, 1e-3);
  }
  // Different clips must give different vectors; equal ones would mean that both spans were read
  // from the same samples.
  EXPECT_NE(result["vectors"][0], result["vectors"][1]);

  // No model in the folder: the request fails and the worker stays ready.
  auto missing = embed(worker, "2", request("empty", {32'000}), samples_payload({spans[0]}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->header["type"], "error");
  EXPECT_EQ(missing->header["message"], frames::Failure::of(frames::VoiceFailure::ModelUnavailable).description());
  // Repeats the first span alone under a new id, after the failure, on the same worker.
  auto again = embed(worker, "3", request("model", {32'000}), samples_payload({spans[0]}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header["type"], "voiceEmbedded");

  // A speaker model of another architecture is an engine failure, not a model to compute with.
  testing::write_campplus_model(folder_ / "foreign" / "campplus.gguf", {.architecture = "eres2net"});
  // This file is present under the expected name, so the message differs from the one for a
  // missing model.
  auto foreign = embed(worker, "4", request("foreign", {32'000}), samples_payload({spans[0]}));
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->header["type"], "error");
  EXPECT_EQ(foreign->header["message"], frames::Failure::of(frames::VoiceFailure::EmbeddingFailed).description());
}

json diarize_header(const fs::path& folder, const std::string& component, const std::string& preset,
                    std::int64_t samples, const std::string& voice_activity) {
  // The payload size is derived from the sample count at four bytes each: 64,000 samples declare
  // 256,000 bytes. The clip passed beside this header has to have that length.
  return {{"diarizerDir", folder.string()},     {"diarizerComponent", component}, {"diarizerPreset", preset},
          {"voiceActivityDir", voice_activity}, {"computeUnits", "cpuOnly"},      {"samples", samples},
          {"payloadBytes", samples * 4}};
}

TEST_F(VoiceWorker, DiarizesAnEnrollmentClipAndNamesEachRefusal) {
  // The path of the weights comes from the environment. Without it the test fails rather than
  // being skipped.
  const char* onnx = std::getenv("TALVORIN_SILERO_ONNX");
  ASSERT_TRUE(onnx && fs::exists(onnx)) << "the pinned Silero weights are missing: run scripts/bootstrap";
  // The detector is a download of its own, in a folder of its own.
  const std::string vad = (folder_ / "vad").string();
  // Only the folders the fixture has not made: "model" and "empty" exist already.
  for (const char* name : {"vad", "damaged"}) fs::create_directories(folder_ / name);
  testing::convert_silero_onnx(onnx, folder_ / "vad" / std::string(speaker::kVoiceActivityFile));
  testing::write_campplus_model(folder_ / "foreign" / "campplus.gguf", {.architecture = "eres2net"});
  // The right file name with contents that are no model, so the refusal has to come from reading
  // the file and not from looking for it.
  std::ofstream(folder_ / "damaged" / std::string(speaker::kVoiceActivityFile)) << "not a detector";
  WorkerSession worker({});
  auto diarize = [&](const std::string& id, const json& header, const Bytes& payload) {
    worker.send(testing::request(id, "voice.diarize", header, payload));
    return worker.wait_for([&](const testing::ResponseFrame& f) { return f.header.value("id", "") == id; }, 0,
                           std::chrono::seconds(180));
  };
  // 64,000 samples are four seconds at 16,000 a second, which is the upper limit for the end of a
  // turn below.
  const auto clip = voice(64'000, 3);
  auto reply = diarize("1", diarize_header(folder_ / "model", "campplus.gguf", "vad-campp-ahc-v1", 64'000, vad),
                       samples_payload({clip}));
  ASSERT_TRUE(reply) << worker.standard_error();
  ASSERT_EQ(reply->header["type"], "voiceDiarized") << reply->text << worker.standard_error();
  std::vector<std::string> keys;
  // Parsed again from the raw text to compare the keys in the order they were sent.
  const auto ordered = nlohmann::ordered_json::parse(reply->text);
  for (const auto& item : ordered.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "protocolVersion", "type", "speakerTurns", "loadMs", "diarizeMs"}));
  // Generated sound on a random-weight model need not yield any particular turns, so their number
  // is left open. What must hold for each is a channel from 0 to 7 and a start before its end,
  // both within the clip.
  for (const auto& turn : reply->header["speakerTurns"]) {
    EXPECT_GE(turn["channel"].get<int>(), 0);
    EXPECT_LT(turn["channel"].get<int>(), 8);
    EXPECT_GE(turn["start"].get<double>(), 0.0);
    EXPECT_LT(turn["start"].get<double>(), turn["end"].get<double>());
    EXPECT_LE(turn["end"].get<double>(), 4.0);
  }

  struct Case {
    const char* name;
    json header;
    Bytes payload;
    std::string message;
  };
  const auto voice_failure = [](frames::VoiceFailure f) { return frames::Failure::of(f).description(); };
  // The message tells which part failed: trouble with the speaker model reads as a failed
  // embedding, trouble with the detector or the preset as an unavailable model. The clip with 1.5
  // is one sample long and declared as one, so its size is right and only its value is refused.
  const Case cases[] = {
      {"an unknown preset", diarize_header(folder_ / "empty", "campplus.gguf", "c128-split-w8a8", 64'000, vad),
       samples_payload({clip}), voice_failure(frames::VoiceFailure::ModelUnavailable)},
      {"no speaker model", diarize_header(folder_ / "model", "other.gguf", "vad-campp-ahc-v1", 64'000, vad),
       samples_payload({clip}), voice_failure(frames::VoiceFailure::EmbeddingFailed)},
      {"a speaker model of another architecture",
       diarize_header(folder_ / "foreign", "campplus.gguf", "vad-campp-ahc-v1", 64'000, vad), samples_payload({clip}),
       voice_failure(frames::VoiceFailure::EmbeddingFailed)},
      {"no detector in its folder",
       diarize_header(folder_ / "model", "campplus.gguf", "vad-campp-ahc-v1", 64'000, (folder_ / "empty").string()),
       samples_payload({clip}), voice_failure(frames::VoiceFailure::ModelUnavailable)},
      {"no detector folder", diarize_header(folder_ / "model", "campplus.gguf", "vad-campp-ahc-v1", 64'000, ""),
       samples_payload({clip}), voice_failure(frames::VoiceFailure::ModelUnavailable)},
      {"a damaged detector",
       diarize_header(folder_ / "model", "campplus.gguf", "vad-campp-ahc-v1", 64'000, (folder_ / "damaged").string()),
       samples_payload({clip}), voice_failure(frames::VoiceFailure::ModelUnavailable)},
      {"a sample above 1", diarize_header(folder_ / "model", "campplus.gguf", "vad-campp-ahc-v1", 1, vad),
       samples_payload({{1.5F}}), voice_failure(frames::VoiceFailure::InvalidRequest)},
      {"a missing field",
       {{"samples", 1}, {"payloadBytes", 4}},
       samples_payload({{0.5F}}),
       "The voice.diarize request is missing a field."},
  };
  // The cases get ids 11 to 18, clear of "1" before them and "99" after them.
  int id = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto refused = diarize(std::to_string(++id), c.header, c.payload);
    ASSERT_TRUE(refused) << worker.standard_error();
    EXPECT_EQ(refused->header["type"], "error");
    EXPECT_EQ(refused->header["message"], c.message);
  }
  // The worker stays ready.
  auto again = diarize("99", diarize_header(folder_ / "model", "campplus.gguf", "vad-campp-ahc-v1", 64'000, vad),
                       samples_payload({clip}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header["type"], "voiceDiarized");
}

}  // namespace
}  // namespace speech::engine
