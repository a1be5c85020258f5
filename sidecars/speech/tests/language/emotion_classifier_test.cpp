// The emotion classifier on random-weight RoBERTa models written in the published layout: the
// conversion, the cache rules, the schema and batch checks, and the scores against a plain
// forward pass of the same weights.
#include "language/emotion_classifier.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <regex>

#include "emotion_test_model.hpp"
#include "language/emotion_conversion.hpp"

namespace speech::language {
namespace {

namespace fs = std::filesystem;
using testing::EmotionShape;
using testing::EmotionTestModel;

class EmotionClassifierTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("talvorin-emotion-" + std::to_string(::getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  fs::path folder(const std::string& name, const EmotionShape& shape = {}) {
    const auto dir = root_ / name;
    EmotionTestModel(shape).write(dir);
    return dir;
  }
  static frames::EmotionPaths paths(const fs::path& dir) { return {dir.string(), frames::ComputeUnits::CpuOnly}; }
  static std::string failure(const frames::Failure& f) { return f.description(); }

  fs::path root_;
};

// A window of `length` attended ids (start, text, end) then padding.
EmotionWindow text_window(std::uint32_t seed, std::size_t length) {
  EmotionWindow w;
  w.ids.fill(1);
  for (std::size_t i = 0; i < length; ++i) {
    seed = seed * 1103515245u + 12345u;
    w.ids[i] = i == 0 ? 0 : i + 1 == length ? 2 : static_cast<std::int32_t>(4 + (seed >> 8) % 50'000);
    w.mask[i] = 1;
  }
  return w;
}

std::vector<std::uint8_t> payload_of(const std::vector<EmotionWindow>& windows) {
  std::vector<std::uint8_t> out;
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

void expect_close(const EmotionScores& got, const std::vector<float>& want) {
  ASSERT_EQ(want.size(), got.size());
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], want[i], 2e-3 + 2e-3 * std::abs(want[i])) << i;
}

TEST_F(EmotionClassifierTest, PreparedModelScoresAsTheUpstreamForwardPass) {
  for (bool half : {false, true}) {
    SCOPED_TRACE(half ? "F16 weights" : "F32 weights");
    const EmotionShape shape{.half = half};
    const EmotionTestModel model(shape);
    const auto dir = root_ / (half ? "half" : "full");
    model.write(dir);
    auto loaded = EmotionClassifier::load(paths(dir), true, 2);
    ASSERT_TRUE(loaded) << failure(loaded.error());
    auto& [classifier, preparation] = *loaded;
    EXPECT_TRUE(fs::is_regular_file(dir / "emotion.gguf"));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4) << "no temporary file is left";
    EXPECT_EQ(preparation.compute_units, "cpuOnly");
    EXPECT_TRUE(std::regex_match(preparation.device_plan, std::regex("CPU: [1-9][0-9]*"))) << preparation.device_plan;

    std::vector<EmotionWindow> windows;
    for (std::uint32_t w = 0; w < 16; ++w) windows.push_back(text_window(w, 3 + (w * 37) % 126));
    windows[15] = text_window(99, 128);  // every position attended
    auto batch = classifier->classify(payload_of(windows), 16);
    ASSERT_TRUE(batch) << failure(batch.error());
    ASSERT_EQ(batch->size(), 16u);
    for (std::size_t w = 0; w < windows.size(); ++w) {
      SCOPED_TRACE(w);
      expect_close((*batch)[w], model.reference_scores(windows[w]));
      auto single = classifier->classify(payload_of({windows[w]}), 1);
      ASSERT_TRUE(single);
      for (std::size_t i = 0; i < kEmotionLabels; ++i) EXPECT_NEAR((*single)[0][i], (*batch)[w][i], 1e-3);
    }
  }
}

TEST_F(EmotionClassifierTest, OnlyAttendedTokensCount) {
  const EmotionTestModel model;
  const auto dir = root_ / "model";
  model.write(dir);
  auto loaded = EmotionClassifier::load(paths(dir), true, 2);
  ASSERT_TRUE(loaded) << failure(loaded.error());
  auto& classifier = loaded->first;

  EmotionWindow holes = text_window(5, 20);
  for (std::size_t i : {4u, 5u, 11u}) holes.mask[i] = 0;
  EmotionWindow closed;  // the same attended ids without the holes
  closed.ids.fill(1);
  for (std::size_t i = 0, at = 0; i < kEmotionPositions; ++i)
    if (holes.mask[i] == 1) {
      closed.ids[at] = holes.ids[i];
      closed.mask[at++] = 1;
    }
  EmotionWindow other_hidden = holes;  // different ids where nothing is attended
  for (std::size_t i = 0; i < kEmotionPositions; ++i)
    if (holes.mask[i] == 0) other_hidden.ids[i] = 50'264;

  auto scores = classifier->classify(payload_of({holes, other_hidden, closed}), 3);
  ASSERT_TRUE(scores) << failure(scores.error());
  for (std::size_t i = 0; i < kEmotionLabels; ++i) {
    EXPECT_NEAR((*scores)[0][i], (*scores)[2][i], 1e-4);
    EXPECT_NEAR((*scores)[1][i], (*scores)[2][i], 1e-4);
  }
  expect_close((*scores)[2], model.reference_scores(closed));
}

TEST_F(EmotionClassifierTest, BatchesAndTokenValuesOutsideTheProtocolAreRefused) {
  const auto dir = folder("model");
  auto loaded = EmotionClassifier::load(paths(dir), true, 2);
  ASSERT_TRUE(loaded) << failure(loaded.error());
  auto& classifier = loaded->first;
  const std::string bounds = "The emotion batch exceeds the protocol limits.";
  const std::string values = "The emotion batch contains invalid token or attention values.";
  auto with = [](std::size_t at, std::int32_t id, std::int32_t mask) {
    EmotionWindow w = text_window(3, 10);
    w.ids[at] = id;
    w.mask[at] = mask;
    return std::vector<EmotionWindow>{w};
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> payload;
    std::int64_t windows;
    std::string refusal;  // empty: accepted
  };
  auto short_payload = payload_of({text_window(1, 5)});
  short_payload.pop_back();
  const std::vector<Case> cases{
      {"the highest token id", payload_of(with(3, 50'264, 1)), 1, ""},
      {"a padding id attended", payload_of(with(3, 1, 1)), 1, ""},
      {"a token id past the vocabulary", payload_of(with(3, 50'265, 1)), 1, values},
      {"a negative token id", payload_of(with(3, -1, 1)), 1, values},
      {"a bad id where nothing is attended", payload_of(with(40, 50'265, 0)), 1, values},
      {"a mask value of 2", payload_of(with(3, 7, 2)), 1, values},
      {"a negative mask value", payload_of(with(3, 7, -1)), 1, values},
      {"nothing attended", payload_of({EmotionWindow{}}), 1, ""},
      {"17 windows", payload_of(std::vector<EmotionWindow>(17, text_window(2, 4))), 17, bounds},
      {"no windows", {}, 0, bounds},
      {"a payload one byte short", short_payload, 1, bounds},
      {"a count that disagrees with the payload", payload_of({text_window(1, 5)}), 2, bounds},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = classifier->classify(c.payload, c.windows);
    if (c.refusal.empty()) {
      ASSERT_TRUE(result) << failure(result.error());
      ASSERT_EQ(result->size(), 1u);
      for (float s : (*result)[0]) EXPECT_TRUE(std::isfinite(s));
    } else {
      ASSERT_FALSE(result);
      EXPECT_EQ(failure(result.error()), c.refusal);
    }
  }
}

TEST_F(EmotionClassifierTest, SchemaFaultsAreRefusedAtPreparationAndLoad) {
  const std::string input = "The emotion model has an incompatible input shape or type.";
  const std::string output = "The emotion model has an incompatible output shape.";
  struct Case {
    const char* name;
    EmotionShape shape;
    std::string refusal;
  };
  const Case cases[] = {
      {"a smaller vocabulary", {.vocabulary = 50'000}, input},
      {"a trained context under 128", {.positions = 2 + 100}, input},
      {"27 labels", {.labels = 27}, output},
      {"29 labels", {.labels = 29}, output},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = folder(c.name, c.shape);
    auto prepared = EmotionClassifier::load(paths(dir), true, 2);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(failure(prepared.error()), c.refusal);
    // The conversion itself succeeded and is kept; loading it is refused the same way.
    EXPECT_TRUE(fs::is_regular_file(dir / "emotion.gguf"));
    auto loaded = EmotionClassifier::load(paths(dir), false, 2);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(failure(loaded.error()), c.refusal);
  }
}

TEST_F(EmotionClassifierTest, TheCacheIsMadeOnlyByPreparationAndNeverRemade) {
  const auto dir = folder("model");
  const auto file = dir / "emotion.gguf";

  auto unprepared = EmotionClassifier::load(paths(dir), false, 2);
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(failure(unprepared.error()), "The emotion model has not been prepared.");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 3);

  std::ofstream(dir / ".emotion.gguf.Ab12Cd") << "left by a conversion cut short";
  auto first = EmotionClassifier::load(paths(dir), true, 2);
  ASSERT_TRUE(first) << failure(first.error());
  EXPECT_FALSE(fs::exists(dir / ".emotion.gguf.Ab12Cd"));
  const auto written = fs::last_write_time(file);
  const auto size = fs::file_size(file);
  auto second = EmotionClassifier::load(paths(dir), true, 2);
  ASSERT_TRUE(second) << failure(second.error());
  EXPECT_EQ(second->second.compile_ms, 0);
  EXPECT_EQ(fs::last_write_time(file), written);
  auto plain = EmotionClassifier::load(paths(dir), false, 2);
  ASSERT_TRUE(plain) << failure(plain.error());
  EXPECT_EQ(plain->second.device_plan, "") << "a plain load sends no preparation";

  // A damaged cache stays damaged: neither a load nor a preparation rebuilds it.
  fs::resize_file(file, size / 2);
  for (bool prepare : {true, false}) {
    SCOPED_TRACE(prepare ? "prepare" : "load");
    auto refused = EmotionClassifier::load(paths(dir), prepare, 2);
    ASSERT_FALSE(refused);
    EXPECT_EQ(failure(refused.error()), "The prepared emotion model " + file.string() +
                                            " cannot be loaded. Remove it and prepare the emotion model again.");
    EXPECT_EQ(fs::file_size(file), size / 2);
  }
  fs::remove(file);
  fs::create_directory(file);
  auto folder_in_the_way = EmotionClassifier::load(paths(dir), true, 2);
  ASSERT_FALSE(folder_in_the_way);
  EXPECT_TRUE(fs::is_directory(file));
  fs::remove(file);
  EXPECT_TRUE(EmotionClassifier::load(paths(dir), true, 2));
}

TEST_F(EmotionClassifierTest, UnreadableUpstreamFilesNameTheFileAndLeaveNothing) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> damage;
    std::string reason;
  };
  const Case cases[] = {
      {"no tokenizer", [](const fs::path& d) { fs::remove(d / "tokenizer.json"); },
       "tokenizer.json is missing or not a JSON object"},
      {"no labels",
       [](const fs::path& d) {
         auto config = nlohmann::json::parse(std::ifstream(d / "config.json"));
         config.erase("id2label");
         std::ofstream(d / "config.json") << config.dump();
       },
       "config.json has no \"id2label\" names"},
      {"truncated weights", [](const fs::path& d) { fs::resize_file(d / "model.safetensors", 4096); },
       "model.safetensors is not a valid safetensors file"},
      {"a short vocabulary",
       [](const fs::path& d) {
         auto config = nlohmann::json::parse(std::ifstream(d / "config.json"));
         config["vocab_size"] = 50'266;
         std::ofstream(d / "config.json") << config.dump();
       },
       "tokenizer.json does not name every token of the model's vocabulary"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto dir = folder(c.name);
    c.damage(dir);
    const auto before = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    auto result = EmotionClassifier::load(paths(dir), true, 2);
    ASSERT_FALSE(result);
    EXPECT_EQ(failure(result.error()), "The emotion model could not be prepared: " + c.reason + ".");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), before);
  }
}

}  // namespace
}  // namespace speech::language
