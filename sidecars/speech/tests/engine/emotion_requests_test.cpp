// The emotion requests in the dispatcher: which models make way for the classifier, and when the
// held classifier is kept or loaded again. The classifier is the real one on a random-weight model.
#include <gtest/gtest.h>
#include <unistd.h>

#include "emotion_test_model.hpp"
#include "engine/dispatcher.hpp"
#include "fake_engines.hpp"
#include "pipe_capture.hpp"

namespace speech::engine {
namespace {

namespace fs = std::filesystem;

// Fixed at 32 GiB, so what is released below is due to the emotion request and not to a small
// machine. The members are built in the order declared, with the dispatcher last because it uses
// the others.
struct DispatchRig : testing::WorkerRig {
  DispatchRig()
      : WorkerRig(32 * kGiB), writer(capture.fd()), version(bundle_info()), dispatcher(worker, writer, version) {}
  // The fields are taken by value, so the caller's paths can serve several requests. The id,
  // version and type are written over them and agree with the parsed header.
  frames::Result<bool> ask(frames::RequestType type, nlohmann::json fields) {
    frames::Request r;
    r.header.id = "req";
    r.header.type = type;
    fields.update({{"id", "req"}, {"protocolVersion", 30}, {"type", frames::wire_name(type)}});
    r.json = fields.dump();
    return dispatcher.handle(r, {});
  }
  testing::PipeCapture capture;
  frames::FrameWriter writer;
  EngineVersion version;
  Dispatcher dispatcher;
};

TEST(EmotionRequests, TheClassifierIsKeptForItsPathsAndOtherModelsMakeWay) {
  const fs::path dir = fs::temp_directory_path() / ("talvorin-emotion-requests-" + std::to_string(::getpid()));
  testing::EmotionTestModel().write(dir);
  const nlohmann::json paths = {{"modelDir", dir.string()}, {"computeUnits", "cpuOnly"}};

  DispatchRig rig;
  auto language = rig.load_language_model();
  auto engines = rig.load_engines();
  ASSERT_TRUE(rig.ask(frames::RequestType::PrepareEmotion, paths));
  EXPECT_EQ(language->unloads, 1);
  EXPECT_FALSE(rig.worker.language_model);
  EXPECT_GE(rig.knowledge->unloads, 1);
  EXPECT_GE(rig.reranker->unloads, 1);
  EXPECT_EQ(engines->cleared_vocabulary, 2);
  EXPECT_EQ(rig.worker.engines, engines) << "the speech engines stay";
  // Holding this pointer keeps the first classifier alive. A later one therefore cannot get the
  // same address, and the comparisons below are reliable.
  const auto prepared = rig.worker.emotion;
  ASSERT_TRUE(prepared);

  ASSERT_TRUE(rig.ask(frames::RequestType::LoadEmotion, paths));
  EXPECT_EQ(rig.worker.emotion, prepared) << "the same paths keep the classifier";
  // The compute units belong to the key: the same folder with other units loads a new classifier.
  auto other_units = paths;
  other_units["computeUnits"] = "all";
  ASSERT_TRUE(rig.ask(frames::RequestType::LoadEmotion, other_units));
  EXPECT_NE(rig.worker.emotion, prepared);
  const auto loaded = rig.worker.emotion;
  ASSERT_TRUE(rig.ask(frames::RequestType::PrepareEmotion, other_units));
  EXPECT_NE(rig.worker.emotion, loaded) << "a preparation always loads again";

  // A failed load leaves no classifier.
  auto missing = paths;
  // This folder is never created, so the load has nothing to find.
  missing["modelDir"] = (dir / "absent").string();
  auto refused = rig.ask(frames::RequestType::LoadEmotion, missing);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().description(), "The emotion model has not been prepared.");
  EXPECT_FALSE(rig.worker.emotion);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

}  // namespace
}  // namespace speech::engine
