// The emotion requests answered by the real worker over its pipes, on a random-weight model
// written in the published layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>

#include "emotion_test_model.hpp"
#include "worker_session.hpp"

namespace speech::engine {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Bytes;
using testing::WorkerSession;

// Writes, for each window, all ids and then all mask values, as 32-bit integers with the lowest
// byte first. For example 42000 is 0xA410 and becomes the bytes 10 A4 00 00. The cast to unsigned
// comes before the shift, so that the bytes of a negative value are well defined too.
Bytes payload_of(const std::vector<language::EmotionWindow>& windows) {
  Bytes out;
  auto put = [&](std::int32_t v) {
    for (int s = 0; s < 32; s += 8)
      out.push_back(static_cast<std::uint8_t>((static_cast<std::uint32_t>(v) >> s) & 0xFF));
  };
  for (const auto& w : windows) {
    for (auto id : w.ids) put(id);
    for (auto m : w.mask) put(m);
  }
  return out;
}

// The ids go to the front with mask 1, and the remaining places hold id 1. {0, 7, 2} fills places
// 0 to 2. The list must not be longer than the window.
language::EmotionWindow window(std::initializer_list<std::int32_t> ids) {
  language::EmotionWindow w;
  w.ids.fill(1);
  std::size_t at = 0;
  for (auto id : ids) {
    w.ids[at] = id;
    w.mask[at++] = 1;
  }
  return w;
}

// Keeps the model object that wrote the files, so the expected scores are computed from the same
// weights as the worker's.
class EmotionWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("talvorin-emotion-worker-" + std::to_string(::getpid()));
    // A folder left by an earlier process with the same id could already hold a prepared model,
    // and the load before preparation would then succeed.
    fs::remove_all(root_);
    model_.write(root_ / "model");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  json paths(const char* units = "cpuOnly") const {
    return {{"modelDir", (root_ / "model").string()}, {"computeUnits", units}};
  }
  // Falls back to the frame's whole text when it has no message, so a failed comparison shows what
  // arrived.
  static std::string message(const std::optional<testing::ResponseFrame>& frame) {
    if (!frame) return "no reply";
    return frame->header.value("message", frame->text);
  }

  fs::path root_;
  testing::EmotionTestModel model_;
};

// One session, and the order matters: classifying and loading must fail before the preparation and
// work after it.
TEST_F(EmotionWorker, PreparesLoadsAndClassifiesThroughTheWorker) {
  WorkerSession worker({});
  const std::string load_first = "Load the emotion model before analysis.";
  const auto windows = std::vector{window({0, 500, 42'000, 2}), window({0, 7, 2})};

  EXPECT_EQ(message(worker.ask("1", "classifyEmotion", {{"windows", 1}}, payload_of({windows[0]}))), load_first);
  EXPECT_EQ(message(worker.ask("2", "loadEmotion", paths())), "The emotion model has not been prepared.");
  // A refused load must not prepare the model on the side.
  EXPECT_FALSE(fs::exists(root_ / "model" / "emotion.gguf"));

  auto prepared = worker.ask("3", "prepareEmotion", paths());
  ASSERT_TRUE(prepared);
  ASSERT_EQ(prepared->header["type"], "emotionPrepared") << prepared->text;
  // The timings may be any number, but the plan must name at least one item on the CPU: the count
  // cannot start with 0.
  EXPECT_TRUE(std::regex_search(prepared->text,
                                std::regex(R"("compileMs":\d+,"loadMs":\d+,"warmupMs":\d+,"computeUnits":"cpuOnly",)"
                                           R"("devicePlan":"CPU: [1-9]\d*"\})")))
      << prepared->text;

  auto scored = worker.ask("4", "classifyEmotion", {{"windows", 2}}, payload_of(windows));
  ASSERT_TRUE(scored);
  ASSERT_EQ(scored->header["type"], "emotionResult") << scored->text;
  const auto& logits = scored->header["logits"];
  ASSERT_EQ(logits.size(), 2u);
  for (std::size_t w = 0; w < 2; ++w) {
    const auto want = model_.reference_scores(windows[w]);
    ASSERT_EQ(logits[w].size(), 28u);
    // The tolerance has a fixed and a relative part: for an expected score of 5 it is 0.002 + 0.01
    // = 0.012.
    for (std::size_t i = 0; i < 28; ++i)
      EXPECT_NEAR(logits[w][i].get<float>(), want[i], 2e-3 + 2e-3 * std::abs(want[i]));
  }

  EXPECT_EQ(worker.ask("5", "loadEmotion", paths())->header["type"], "emotionLoaded");
  EXPECT_EQ(worker.ask("6", "loadEmotion", paths("all"))->header["type"], "emotionLoaded");
  auto again = worker.ask("7", "prepareEmotion", paths());
  ASSERT_TRUE(again);
  // The first preparation is still on disk, so the second one compiles nothing and reports 0.
  EXPECT_EQ(again->header["compileMs"], 0) << again->text;

  // Id 50265 is refused, whereas 42000 was scored above.
  EXPECT_EQ(message(worker.ask("9", "classifyEmotion", {{"windows", 1}}, payload_of({window({0, 50'265, 2})}))),
            "The emotion batch contains invalid token or attention values.");
  // A failed classification keeps the classifier; a knowledge request drops it.
  EXPECT_EQ(worker.ask("10", "classifyEmotion", {{"windows", 1}}, payload_of({windows[1]}))->header["type"],
            "emotionResult");
  // Any reply will do here; the effect on the classifier is what the next request checks.
  ASSERT_TRUE(worker.ask("11", "knowledge.embed", {{"texts", 1}}, Bytes{'q'}));
  EXPECT_EQ(message(worker.ask("12", "classifyEmotion", {{"windows", 1}}, payload_of({windows[1]}))), load_first);
  EXPECT_EQ(worker.ask("13", "loadEmotion", paths())->header["type"], "emotionLoaded");
  EXPECT_EQ(worker.ask("14", "classifyEmotion", {{"windows", 1}}, payload_of({windows[1]}))->header["type"],
            "emotionResult");
  // The frame reader refuses an oversized batch before any model sees it; the stream ends with
  // an error frame that belongs to no request.
  const auto from = worker.count();
  // Header and payload agree on 17 windows, so the size alone is at fault.
  worker.send(testing::request("15", "classifyEmotion", {{"windows", 17}},
                               payload_of(std::vector<language::EmotionWindow>(17, windows[1]))));
  // Searched by type, since the frame carries no request id, and from the count taken before
  // sending, so that the error replies from earlier requests are not matched.
  auto refused =
      worker.wait_for([](const testing::ResponseFrame& f) { return f.header.value("type", "") == "error"; }, from);
  EXPECT_EQ(message(refused), "The emotion batch exceeds the protocol bounds.");
}

}  // namespace
}  // namespace speech::engine
