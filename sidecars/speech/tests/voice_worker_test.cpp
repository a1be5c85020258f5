// voice.embed answered by the real worker over its pipes, on a random-weight speaker model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <bit>
#include <cmath>
#include <random>

#include "campplus_test_model.hpp"
#include "failure.hpp"
#include "worker_session.hpp"

namespace speech {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Bytes;
using testing::WorkerSession;

// Spans are joined with no separator or length, so the receiver can split them only by the
// spanSamples counts in the header.
Bytes samples_payload(const std::vector<std::vector<float>>& spans) {
  Bytes out;
  for (const auto& span : spans)
    for (float s : span) {
      const auto bits = std::bit_cast<std::uint32_t>(s);
      // Lowest byte first whatever the host's byte order: 1.0F is 0x3F800000 and goes out as 00 00
      // 80 3F.
      for (int b = 0; b < 4; ++b) out.push_back(std::uint8_t(bits >> (8 * b)));
    }
  return out;
}

// Noise over a fixed sine, clamped to the range -1 to 1. The seed makes a span repeatable, and two
// seeds give different noise over the same tone.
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
  worker.send(testing::request(id, "voice.embed", header, payload));
  // The search starts at frame 0, so a reply that came in before the wait is still found. Ids must
  // therefore be unique within a session, or an earlier reply would be returned.
  return worker.wait_for([&](const testing::ResponseFrame& f) { return f.header.value("id", "") == id; }, 0,
                         std::chrono::seconds(180));
}

class VoiceWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running at the same time out of each other's folders.
    folder_ = fs::temp_directory_path() / ("talvorin-voice-worker-" + std::to_string(::getpid()));
    testing::write_campplus_model(folder_ / "model" / "campplus.gguf");
    fs::create_directories(folder_ / "empty");
  }
  void TearDown() override {
    std::error_code ec;
    // With an error code the removal reports failure without throwing, so a failed clean-up does
    // not fail the test.
    fs::remove_all(folder_, ec);
  }
  // The counts in `spans` must add up to the samples in the payload: 32'000 and 40'000 go with
  // 288'000 bytes.
  json request(const std::string& folder, const std::vector<std::int64_t>& spans) const {
    return {
        {"modelDir", (folder_ / folder).string()}, {"modelFingerprint", std::string(64, 'c')}, {"spanSamples", spans}};
  }
  fs::path folder_;
};

TEST_F(VoiceWorker, AnswersVectorsAsAJsonPayloadAndRefusesAMissingModel) {
  WorkerSession worker({});
  const std::vector<std::vector<float>> spans{voice(32'000, 1), voice(40'000, 2)};
  auto reply = embed(worker, "1", request("model", {32'000, 40'000}), samples_payload(spans));
  ASSERT_TRUE(reply) << worker.standard_error();
  ASSERT_EQ(reply->header["type"], "voiceEmbedded") << reply->text << worker.standard_error();
  EXPECT_EQ(reply->header["spans"], 2);
  ASSERT_EQ(reply->header["payloadBytes"].get<std::size_t>(), reply->payload.size());
  // ordered_json keeps the keys as they were written; plain json would sort them, and the order
  // check below would prove nothing.
  const auto result = nlohmann::ordered_json::parse(reply->payload.begin(), reply->payload.end());
  std::vector<std::string> keys;
  for (const auto& item : result.items()) keys.push_back(item.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"modelFingerprint", "vectors", "loadMs", "embeddingMs"}));
  EXPECT_EQ(result["modelFingerprint"], std::string(64, 'c'));
  ASSERT_EQ(result["vectors"].size(), 2U);
  // Random weights give no known values to compare with, so the checks are the vector's size, its
  // unit length and that different spans yield different vectors.
  for (const auto& vector : result["vectors"]) {
    ASSERT_EQ(vector.size(), 192U);
    double squares = 0;
    for (const auto& v : vector) squares += v.get<double>() * v.get<double>();
    EXPECT_NEAR(std::sqrt(squares), 1.0, 1e-3);
  }
  EXPECT_NE(result["vectors"][0], result["vectors"][1]);

  // No model in the folder: the request fails and the worker stays ready.
  auto missing = embed(worker, "2", request("empty", {32'000}), samples_payload({spans[0]}));
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->header["type"], "error");
  EXPECT_EQ(missing->header["message"], Failure::of(VoiceFailure::ModelUnavailable).description());
  // Repeating a request that can succeed, on the same session, shows that the error did not end
  // the process.
  auto again = embed(worker, "3", request("model", {32'000}), samples_payload({spans[0]}));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->header["type"], "voiceEmbedded");
}

}  // namespace
}  // namespace speech
