// DictationService on a real workspace: a scripted capture worker delivers the microphone's
// audio and the scripted engine answers each batch, so the status and text the page would be
// sent can be read back in order.
#include <gtest/gtest.h>

#include <mutex>

#include "services/dictation/dictation_service.hpp"
#include "tests/ondevice/capture/capture_script.hpp"
#include "tests/ondevice/engine/engine_frames.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/vault/recording/recording_fixture.hpp"

namespace talvorin::services::dictation {
namespace {

using nlohmann::json;
using ondevice::capture::testing::FakeWorker;
using ondevice::engine::testing::eventually;
namespace cs = ondevice::capture::testing;

constexpr const char* kEditor = "5d6f4a3e-2b1c-4d0e-9f8a-7b6c5d4e3f2a";

// Null words give a reply without events. The generation stays a placeholder because the script is
// built in SetUp, before any start has returned one.
json text(const char* kind, const char* words, bool stopped) {
  json events = json::array();
  if (words != nullptr) events.push_back({{"segment", 0}, {"kind", kind}, {"text", words}});
  return {{"type", "dictationText"}, {"generation", "$generation"}, {"events", events}, {"stopped", stopped}};
}

// Answers are keyed by request. Each batch of audio gets the same partial text, a flush gets no
// words, and the stop brings the final text with its stopped flag set. How many partials arrive
// depends on the batches sent, so the test asks for a minimum number of texts and not an exact
// one.
json engine_script() {
  return {{"version", "0.18.3"},
          {"runs", json::array({json::array()})},
          {"answers",
           {{"setVocabulary", {{"reply", json::array({json{{"type", "vocabularyReady"}}})}}},
            {"dictation.start",
             {{"reply", json::array({json{{"type", "dictationReady"}, {"generation", "$generation"}}})}}},
            {"dictation.audio", {{"reply", json::array({text("partial", "Dear colleague", false)})}}},
            {"dictation.flush", {{"reply", json::array({text("partial", nullptr, false)})}}},
            {"dictation.stop", {{"reply", json::array({text("final", "Dear colleague, thank you.", true)})}}}}}};
}

// 16 kHz samples as the capture child sends them; `total` counts every sample sent so far.
json pcm(std::size_t samples, float value, std::size_t& total) {
  // Raised before the frame is built, so "frames" includes this batch. The first batch of 1,600
  // samples reports 1,600 frames and 6,400 payload bytes, four for each float.
  total += samples;
  json f = cs::frame("capture", "pcm16k", {{"payloadBytes", samples * 4}, {"frames", total}, {"samples", samples}});
  f["floats"] = std::vector<float>(samples, value);
  return f;
}

// Access, the input list (the second device is the default), the capture start with a second of
// speech, three seconds of exact zeros and a little speech again, then the stop.
json capture_steps() {
  json start = json::array(
      {cs::frame("$ID", "dictationCaptureStarted", {{"deviceName", "Desk mic"}, {"voiceIsolation", false}})});
  std::size_t total = 0;
  // Ten batches of 1,600 samples make 16,000, one second at 16 kHz. The three silent batches add
  // 48,000 and the last one 1,600, so the total ends at 65,600.
  for (int i = 0; i < 10; ++i) start.push_back(pcm(1'600, 0.2F, total));
  for (int i = 0; i < 3; ++i) start.push_back(pcm(16'000, 0.0F, total));
  start.push_back(pcm(1'600, 0.2F, total));
  // One entry for each request, in the order the service makes them: access, input list, start,
  // stop. A change in that order needs the same change here and in the test's index of the start
  // request.
  return json::array({cs::authorized(),
                      json::array({cs::frame(
                          "$ID", "inputDevices",
                          {{"inputs", json::array({json{{"id", "m1"}, {"name", "Other"}, {"isDefault", false}},
                                                   json{{"id", "m2"}, {"name", "Desk mic"}, {"isDefault", true}}})}})}),
                      start, json::array({cs::frame("$ID", "captureStopped", {{"recordedSamples", 0}})})});
}

// Joins the real service to a scripted capture worker and a scripted engine, and keeps each text
// and status it reports. The callbacks and the tests share the two lists, so every access to them
// takes the mutex.
class DictationServiceTest : public vault::testing::RecordsTest {
 protected:
  void SetUp() override {
    // The base goes first because the parts below take the vault, which this class does not set up
    // itself.
    RecordsTest::SetUp();
    ::setenv("HOME", home_.path().c_str(), 1);
    stand_in_.emplace(engine_script());
    auto state =
        std::make_shared<ondevice::engine::ModelCoordinatorState>(models_.path(), jobs_, events_, std::nullopt);
    coordinator_ = ondevice::engine::ModelCoordinator::create_with(stand_in_->client(timer_), state);
    // The models folder is a fresh temporary one with no model put in it, so transcription is
    // marked ready by hand.
    coordinator_->state().mark_ready(domain::speech::ModelCapability::Transcription);
    capture_.emplace(capture_steps(), "dictation");
    DictationService::Parts parts{vault_,
                                  coordinator_,
                                  admission_,
                                  capture_->lookup(),
                                  [this](const DictationTextEvent& event) {
                                    std::lock_guard lock(mutex_);
                                    texts_.push_back(event);
                                  },
                                  [this](const DictationStatus& status) {
                                    std::lock_guard lock(mutex_);
                                    statuses_.push_back(status);
                                  }};
    service_ = DictationService::create(std::move(parts));
  }
  void TearDown() override {
    // Must come before the members go. The callbacks hold `this`, and the mutex and both lists are
    // declared after the service, so they are destroyed before it; a late callback would then
    // write to a dead list.
    service_->shutdown();
    RecordsTest::TearDown();
  }
  // Returns a copy made under the lock, so a test can walk the list while further texts arrive.
  std::vector<DictationTextEvent> texts() {
    std::lock_guard lock(mutex_);
    return texts_;
  }
  std::vector<DictationStatus> statuses() {
    std::lock_guard lock(mutex_);
    return statuses_;
  }

  ondevice::engine::testing::TempFolder home_;
  ondevice::engine::testing::TempFolder models_;
  std::shared_ptr<workflow::events::WorkspaceEvents> events_ = std::make_shared<workflow::events::WorkspaceEvents>();
  std::shared_ptr<workflow::jobs::JobManager> jobs_ = workflow::jobs::JobManager::create(events_);
  std::shared_ptr<ondevice::engine::testing::ManualTimer> timer_ =
      std::make_shared<ondevice::engine::testing::ManualTimer>();
  std::optional<ondevice::engine::testing::StandIn> stand_in_;
  std::optional<FakeWorker> capture_;
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator_;
  std::shared_ptr<microphone::MicrophoneAdmission> admission_ = microphone::MicrophoneAdmission::create();
  std::shared_ptr<DictationService> service_;
  std::mutex mutex_;
  std::vector<DictationTextEvent> texts_;
  std::vector<DictationStatus> statuses_;
};

TEST_F(DictationServiceTest, TextArrivesInOrderAndTheStopWaitsForTheLastWords) {
  // Before the first start there is no dictation to describe, so the snapshot is empty and not in
  // some idle phase.
  EXPECT_FALSE(service_->snapshot().has_value());
  auto started = service_->start(kEditor);
  ASSERT_TRUE(started.has_value()) << started.error().message();
  EXPECT_EQ(started->phase, DictationPhase::Listening);
  EXPECT_EQ(started->device_name, "Desk mic");
  EXPECT_EQ(started->editor_id, kEditor);
  // The default microphone was chosen.
  const auto requests = capture_->requests();
  // Stops the test before index 2 is read from a shorter list. Requests 0 and 1 are the access
  // check and the input list, so 2 is the capture start.
  ASSERT_GE(requests.size(), 3u);
  EXPECT_EQ(requests[2].at("type"), "startDictationCapture");
  EXPECT_EQ(requests[2].at("deviceId"), "m2");

  // Another valid editor id, so the refusal comes from the dictation that is running and not from
  // the id.
  auto second = service_->start("6d6f4a3e-2b1c-4d0e-9f8a-7b6c5d4e3f2a");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "Finish the current dictation first.");
  // Dictation and recording share one admission, and a live dictation holds it, so a recording
  // cannot take the microphone.
  auto busy = admission_->try_acquire(microphone::MicrophoneUse::Recording);
  EXPECT_FALSE(busy.has_value());

  // The three seconds of exact zeros show as a silent input, and the speech after them ends it.
  ASSERT_TRUE(eventually([&] {
    const auto seen = statuses();
    // Order matters: a status that is not silent counts only after a silent one was seen. For
    // false, true, false the loop returns true at the third, while false, true alone keeps
    // waiting.
    bool silent = false;
    for (const auto& s : seen) {
      if (s.input_silent) silent = true;
      if (silent && !s.input_silent) return true;
    }
    return false;
  }));
  // A partial text has to be there before the stop. Otherwise the final text could be the only
  // one, and the check for at least two would fail.
  ASSERT_TRUE(eventually([&] { return !texts().empty(); }));

  auto stopped = service_->stop_with_deadline(started->generation, std::chrono::steady_clock::now() + kStopDeadline);
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_EQ(stopped->phase, DictationPhase::Stopped);
  EXPECT_FALSE(stopped->error.has_value());
  const auto all = texts();
  ASSERT_GE(all.size(), 2u);
  // Sequence numbers start at 0 and must match the position, which rules out gaps, repeats and
  // swapped texts in one check.
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].sequence, i);
  EXPECT_EQ(all.back().text, "Dear colleague, thank you.");
  EXPECT_EQ(all.back().kind, domain::dictation::DictationTextKind::Final);
  // The snapshot outlives the dictation: after the stop it still describes it, now in the stopped
  // phase.
  EXPECT_EQ(service_->snapshot()->phase, DictationPhase::Stopped);
  // The microphone is free again, and the same stop a second time names the dictation gone.
  EXPECT_TRUE(admission_->try_acquire(microphone::MicrophoneUse::Recording).has_value());
  auto again = service_->stop_with_deadline(started->generation, std::chrono::steady_clock::now() + kStopDeadline);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "This dictation has already stopped.");
  // "x" gets a different answer from the generation that has just ended: it is told to choose the
  // editor again, not that the dictation has already stopped.
  EXPECT_EQ(service_->stop_with_deadline("x", std::chrono::steady_clock::now()).error().message(),
            "Choose the editor again before dictating.");
}

TEST_F(DictationServiceTest, StartsRefusedBeforeADictationExistsLeaveNoTrace) {
  {
    // The recording holds the microphone until this block ends, so the refusals after it have
    // reasons of their own.
    auto recording = admission_->try_acquire(microphone::MicrophoneUse::Recording);
    ASSERT_TRUE(recording.has_value());
    auto refused = service_->start(kEditor);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "Finish recording before using dictation.");
  }
  auto editor = service_->start("not an editor");
  ASSERT_FALSE(editor.has_value());
  EXPECT_EQ(editor.error().message(), "Choose the editor again before dictating.");

  // Saving takes the revision of the settings it changes, so the current one is read first. The
  // `false` in the save turns dictation off.
  const auto settings = vault::workspace::notes_settings(*vault_).value();
  ASSERT_TRUE(service_->save_notes_settings(false, settings.revision).has_value());
  auto off = service_->start(kEditor);
  ASSERT_FALSE(off.has_value());
  EXPECT_EQ(off.error().message(), "Voice dictation is off in Notes settings.");

  // Checked once after all three refusals: no dictation was kept, no status was sent, and the
  // capture worker was not asked for anything, not even microphone access.
  EXPECT_FALSE(service_->snapshot().has_value());
  EXPECT_TRUE(statuses().empty());
  EXPECT_TRUE(capture_->requests().empty());
}

}  // namespace
}  // namespace talvorin::services::dictation
