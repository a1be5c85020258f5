// The voice check against the scripted engine worker: three passages diarised one after the
// other, their spans embedded together, the first two becoming the clinician's samples; a
// passage with two voices ends the check before the next one is diarised.
#include <gtest/gtest.h>

#include "services/enrollment/enrollment_check.hpp"
#include "workflow/events/workspace_events.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "tests/ondevice/engine/engine_frames.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"

namespace talvorin::services::enrollment {
namespace {

using json = nlohmann::json;
namespace st = ondevice::engine::testing;

// Nine seconds at 16 kHz: 9 × 16,000 = 144,000 samples. That stays under 10 s, so a sample taken
// from such a passage spans all of it.
constexpr std::size_t kNineSeconds = 144'000;

// Wraps the turns in one worker step holding a single voiceDiarized reply. The turn times are in
// seconds.
json diarized(json turns) {
  return st::step({st::frame("voiceDiarized", {{"speakerTurns", turns}, {"loadMs", 1}, {"diarizeMs", 2}})});
}
// The turn ends at 9.0 s, the exact length of a kNineSeconds passage, so one speaker fills it.
json one_voice() { return diarized(json::array({{{"channel", 0}, {"start", 0.0}, {"end", 9.0}}})); }

class EnrollmentCheckTest : public ::testing::Test {
 protected:
  std::vector<dv::ProfileSample> samples_;
  std::vector<std::string> stages_;

  // Replays the steps as the worker's single run and returns only when the check has ended, so a
  // test can read stages_ and the worker's requests straight afterwards.
  Result<std::vector<dv::ProfileSample>> run(std::vector<json> steps) {
    stand_in_ = std::make_unique<st::StandIn>(json{{"version", "0.18.3"}, {"runs", json::array({steps})}});
    auto events = std::make_shared<workflow::events::WorkspaceEvents>();
    auto state = std::make_shared<ondevice::engine::ModelCoordinatorState>(
        stand_in_->folder(), workflow::jobs::JobManager::create(events), events, std::nullopt);
    auto models =
        ondevice::engine::ModelCoordinator::create_with(stand_in_->client(std::make_shared<st::ManualTimer>()), state);
    // The policy and the processor take the same fingerprint, and the scripted embedding reply in
    // the first test names it too.
    NativeEnrollmentProcessor processor(models, dv::enrollment_policy(dv::kCalibratedFingerprint).value(),
                                        std::string(dv::kCalibratedFingerprint));
    // A constant amplitude of 0.1 has an RMS of 0.1, and 20 × log10(0.1) = -20 dBFS, the level the
    // first test expects in each sample.
    Passages passages{dv::WipedFloats(std::vector<float>(kNineSeconds, 0.1f)),
                      dv::WipedFloats(std::vector<float>(kNineSeconds, 0.1f)),
                      dv::WipedFloats(std::vector<float>(kNineSeconds, 0.1f))};
    return processor.process(passages, {}, [this](CheckingStage stage) {
      stages_.push_back(stage.kind == CheckingStage::Kind::Passage     ? "passage " + std::to_string(stage.passage)
                        : stage.kind == CheckingStage::Kind::Comparing ? "comparing"
                                                                       : "queued");
    });
  }
  std::size_t requests_of(const std::string& type) const {
    std::size_t n = 0;
    // The spaces around the type make it match as a whole word, and the bool adds 0 or 1, so a
    // line counts once however often the type occurs in it.
    for (const auto& line : stand_in_->requests()) n += line.find(" " + type + " ") != std::string::npos;
    return n;
  }
  // Kept as a member because requests_of() reads its request log after run() has returned.
  std::unique_ptr<st::StandIn> stand_in_;
};

TEST_F(EnrollmentCheckTest, ThreeGoodPassagesGiveTheFirstTwoAsSamples) {
  // The script follows the order of the requests: three diarisations, then one embedding for all
  // the passages together.
  auto samples = run({one_voice(), one_voice(), one_voice(),
                      st::step({st::voice_embedded(std::string(dv::kCalibratedFingerprint), 3, 3)})});
  ASSERT_TRUE(samples.has_value()) << samples.error().message();
  ASSERT_EQ(samples->size(), 2U);
  for (std::uint8_t clip = 0; clip < 2; ++clip) {
    const auto& sample = (*samples)[clip];
    EXPECT_EQ(std::get<dv::EnrollmentOrigin>(sample.origin).clip, clip);
    EXPECT_EQ(sample.start_sample, 0U);
    EXPECT_EQ(sample.end_sample, kNineSeconds);  // shorter than 10 s: the whole passage
    EXPECT_EQ(sample.quality.speakers, 1U);
    EXPECT_NEAR(sample.quality.rms_dbfs, -20.0, 1e-3);
  }
  EXPECT_EQ(stages_, (std::vector<std::string>{"passage 0", "passage 1", "passage 2", "comparing"}));
  EXPECT_EQ(requests_of("voice.diarize"), 3U);
  EXPECT_EQ(requests_of("voice.embed"), 1U);
}

TEST_F(EnrollmentCheckTest, ASecondVoiceEndsTheCheckBeforeTheNextPassage) {
  // The second passage has channel 0 up to 8 s and channel 1 for the last second. The third step
  // is there to be left over: a check that went on would consume it and raise the diarize count to
  // 3.
  auto samples = run({one_voice(),
                      diarized(json::array({{{"channel", 0}, {"start", 0.0}, {"end", 8.0}},
                                            {{"channel", 1}, {"start", 8.0}, {"end", 9.0}}})),
                      one_voice()});
  ASSERT_FALSE(samples.has_value());
  EXPECT_EQ(samples.error(), WorkspaceError::validation("Record this clip with only your voice speaking."));
  EXPECT_EQ(requests_of("voice.diarize"), 2U);
  // No embedding either: the refusal comes before any spans are compared.
  EXPECT_EQ(requests_of("voice.embed"), 0U);
}

}  // namespace
}  // namespace talvorin::services::enrollment
