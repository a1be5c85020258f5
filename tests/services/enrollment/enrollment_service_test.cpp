// The voice setup service against a scripted capture worker and a real vault: a run begins,
// a passage is recorded from the capture's 16 kHz frames, stopped and listened to, passages
// out of order and stale captures are refused, and abandoning the run stops its capture.
#include <gtest/gtest.h>

#include <mutex>

#include "services/enrollment/enrollment_service.hpp"
#include "workflow/events/workspace_events.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "tests/ondevice/capture/capture_script.hpp"
#include "tests/ondevice/capture/capture_support.hpp"
#include "tests/ondevice/engine/sidecar_fixture.hpp"
#include "tests/support/voice_vectors.hpp"
#include "tests/vault/audit/audit_fixture.hpp"
#include "vault/voice/store.hpp"

namespace talvorin::services::enrollment {
namespace {

using json = nlohmann::json;
using ondevice::capture::testing::FakeWorker;
using ondevice::capture::testing::frame;
using ondevice::capture::testing::wait_until;
namespace dv = domain::voice;
namespace tv = talvorin::testing::voice;

// The engine's part of the check, scripted: the samples of two passages, or a refusal.
class ScriptedProcessor final : public EnrollmentProcessor {
 public:
  Status require_available() override { return {}; }
  // Ignores both the passages and the stop token, so the four-value recordings of these tests pass
  // whatever their length or loudness. Two samples come back, as from the real check.
  Result<std::vector<dv::ProfileSample>> process(const Passages&, std::stop_token, const Progress& progress) override {
    progress({CheckingStage::Kind::Comparing});
    std::vector<dv::ProfileSample> samples;
    samples.push_back(tv::enrollment_sample(0, 7, 0x10));
    samples.push_back(tv::enrollment_sample(1, 8, 0x11));
    return samples;
  }
};

// The frames argument is the running total after this frame, not its own length: pcm(4, ...)
// followed by pcm(8, ...) describes eight samples in all. The frame itself holds four floats,
// hence 4 × 4 = 16 payload bytes.
json pcm(std::uint64_t frames, float value) {
  json f = frame("capture", "pcm16k", {{"payloadBytes", 16}, {"frames", frames}, {"samples", 4}});
  f["floats"] = {value, value, value, value};
  return f;
}

class EnrollmentServiceTest : public vault::testing::AuditVaultTest {
 protected:
  void make(const FakeWorker& capture) {
    ASSERT_TRUE(open().has_value());
    // The engine's only run has no steps, because ScriptedProcessor gives the result of the check
    // in its place.
    stand_in_ = std::make_unique<ondevice::engine::testing::StandIn>(
        json{{"version", "0.18.3"}, {"runs", json::array({json::array()})}});
    auto events = std::make_shared<workflow::events::WorkspaceEvents>();
    auto state = std::make_shared<ondevice::engine::ModelCoordinatorState>(
        stand_in_->folder(), workflow::jobs::JobManager::create(events), events, std::nullopt);
    models_ = ondevice::engine::ModelCoordinator::create_with(
        stand_in_->client(std::make_shared<ondevice::engine::testing::ManualTimer>()), state);
    // Readiness is set by hand, since the empty engine script has no reply from which it could
    // come.
    models_->state().mark_ready(domain::speech::ModelCapability::VoiceRecognition);
    EnrollmentService::Parts parts;
    parts.vault = vault_;
    parts.models = models_;
    parts.processor = std::make_shared<ScriptedProcessor>();
    parts.policy = dv::enrollment_policy(dv::kCalibratedFingerprint).value();
    parts.fingerprint = std::string(dv::kCalibratedFingerprint);
    parts.microphone = microphone::MicrophoneAdmission::create();
    parts.worker = capture.lookup();
    // The lock lets a status be published from another thread while the test reads the list
    // through published(). The sink captures the fixture, so the fixture's list and mutex have to
    // outlive the service's use of them.
    parts.status_sink = [this](const dv::EnrollmentStatus& status) {
      std::lock_guard lock(mutex_);
      published_.push_back(std::string(dv::as_str(status.phase)));
    };
    service_ = EnrollmentService::create(std::move(parts));
  }
  // The service goes first, while the mutex and list its sink writes to still exist. Left to
  // member destruction, those two would go before service_, as they are declared after it. The
  // base class then tears down the vault once the fixture has let go of the service and the
  // models.
  void TearDown() override {
    service_.reset();
    models_.reset();
    AuditVaultTest::TearDown();
  }
  // Returns a copy, so the caller can search it without holding the lock.
  std::vector<std::string> published() {
    std::lock_guard lock(mutex_);
    return published_;
  }

  std::unique_ptr<ondevice::engine::testing::StandIn> stand_in_;
  std::shared_ptr<ondevice::engine::ModelCoordinator> models_;
  std::shared_ptr<EnrollmentService> service_;
  std::mutex mutex_;
  std::vector<std::string> published_;
};

TEST_F(EnrollmentServiceTest, APassageIsRecordedStoppedAndPlayedBack) {
  const json authorized = json::array({frame("$ID", "microphoneAccessStatus", {{"status", "authorized"}})});
  // Each inner array answers one request, in order: permission, device list, start with its audio,
  // stop, playback, and permission once more. The default device is deliberately second in the
  // list, so that picking the first entry would show up as "usb" in the start request.
  FakeWorker capture(json::array({
      authorized,
      json::array({frame("$ID", "inputDevices",
                         {{"inputs", json::array({{{"id", "usb"}, {"name", "USB"}, {"isDefault", false}},
                                                  {{"id", "desk"}, {"name", "Desk"}, {"isDefault", true}}})}})}),
      json::array({frame("$ID", "enrollmentCaptureStarted", {{"deviceName", "Desk"}, {"voiceIsolation", false}}),
                   pcm(4, 0.25f), pcm(8, -0.25f), frame("capture", "level", {{"level", 0.5}, {"recordedSamples", 8}})}),
      json::array({frame("$ID", "captureStopped", {{"recordedSamples", 8}})}),
      json::array({frame("$ID", "enrollmentPlaybackStarted"), frame("capture", "enrollmentPlaybackStopped")}),
      authorized,
  }));
  make(capture);

  const auto id = service_->begin();
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // A run that has begun but recorded nothing has no status to show. It exists all the same, as
  // the conflict from a second begin() proves.
  EXPECT_FALSE(service_->snapshot().has_value());
  EXPECT_EQ(service_->begin().error(), WorkspaceError::conflict("Finish or skip the current voice setup first."));

  auto recording = service_->record({*id, 0});
  ASSERT_TRUE(recording.has_value()) << recording.error().message();
  EXPECT_EQ(recording->phase, dv::EnrollmentPhase::Recording);
  EXPECT_EQ(recording->enrollment_id, *id);
  ASSERT_TRUE(recording->generation.has_value());
  // Requests 0 and 1 are the permission and the device list, which makes the start request number
  // 2.
  const auto requests = capture.requests();
  ASSERT_GE(requests.size(), 3U);
  EXPECT_EQ(requests[2]["type"], "startEnrollmentCapture");
  EXPECT_EQ(requests[2]["deviceId"], "desk");  // the default device
  // Audio arrives after record() has returned, so the test has to wait for it. The second frame
  // brings the total to 8 samples, and 8 / 16,000 = 0.0005 s.
  ASSERT_TRUE(wait_until([&] { return service_->snapshot()->seconds == 8 / 16'000.0; }));

  // The run id is right but the generation belongs to no capture here. The refusal leaves the real
  // capture running, which the next stop() needs in order to succeed.
  EXPECT_EQ(service_->stop({*id, "00000000-0000-4000-8000-000000000001"}).error(), stale_setup());
  auto stopped = service_->stop({*id, *recording->generation});
  ASSERT_TRUE(stopped.has_value()) << stopped.error().message();
  EXPECT_EQ(stopped->phase, dv::EnrollmentPhase::Recorded);
  // The last level the worker sent was 0.5; stopping puts it back to zero.
  EXPECT_EQ(stopped->level, 0);
  // A second stop answers with the state the first left.
  EXPECT_EQ(service_->stop({*id, *recording->generation}).value().phase, dv::EnrollmentPhase::Recorded);

  // Clip 1 has no recording yet, though the run is active and clip 0 is ready.
  EXPECT_EQ(service_->listen({*id, 1}).error(), WorkspaceError::validation("Record this passage before listening."));
  ASSERT_TRUE(service_->listen({*id, 0}).has_value());
  // Playback ends with the worker's enrollmentPlaybackStopped frame, which brings the phase back
  // from playing to recorded.
  ASSERT_TRUE(wait_until([&] { return service_->snapshot()->phase == dv::EnrollmentPhase::Recorded; }));
  // Taken once playback is over and before the next record() call, so the last request is still
  // the one for playback.
  const auto play = capture.requests().back();
  EXPECT_EQ(play["type"], "playEnrollmentClip");
  // Both frames of four values are played, not just the last: 4 + 4 = 8.
  EXPECT_EQ(play["samples"], 8);

  // Passages are read in order: the third needs the second.
  EXPECT_EQ(service_->record({*id, 2}).error(),
            WorkspaceError::validation("This voice recording is no longer active."));

  // Only the presence of each phase is checked, not its position or how often it was published.
  const auto seen = published();
  for (const char* phase : {"starting", "recording", "stopping", "recorded", "playing"}) {
    EXPECT_NE(std::ranges::find(seen, phase), seen.end()) << phase;
  }
  // Skipping clears the status and retires the id, so every later call with that id gets the stale
  // answer, a second skip included.
  ASSERT_TRUE(service_->skip(*id).has_value());
  EXPECT_FALSE(service_->snapshot().has_value());
  EXPECT_EQ(service_->skip(*id).error(), stale_setup());
  EXPECT_EQ(service_->record({*id, 0}).error(), stale_setup());
}

// Request steps of one recorded passage: permission, devices, start with audio, stop.
json passage_steps(std::uint64_t frames) {
  // A passage takes four steps, so a script for three passages needs twelve. The total given to
  // pcm() and the one reported on stopping are the same number and must agree with the four values
  // a frame carries.
  return json::array({
      json::array({frame("$ID", "microphoneAccessStatus", {{"status", "authorized"}})}),
      json::array({frame("$ID", "inputDevices",
                         {{"inputs", json::array({{{"id", "desk"}, {"name", "Desk"}, {"isDefault", true}}})}})}),
      json::array({frame("$ID", "enrollmentCaptureStarted", {{"deviceName", "Desk"}, {"voiceIsolation", false}}),
                   pcm(frames, 0.25f)}),
      json::array({frame("$ID", "captureStopped", {{"recordedSamples", frames}})}),
  });
}

// A capture that fails to start within its one allowance for listing and starting, and one that
// stops with an empty passage, whose failure then finds no passage of its own left to discard.
struct FailedCapture {
  // Becomes the suffix of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  const char* name;
  // Chooses where the failure appears: in record() when true, in stop() when false.
  bool slow_start;
  // The message the retry status has to carry.
  const char* shown;
};
class FailedCaptureTest : public EnrollmentServiceTest, public ::testing::WithParamInterface<FailedCapture> {};

TEST_P(FailedCaptureTest, TheRetryShowsWhy) {
  const FailedCapture c = GetParam();
  json devices = frame("$ID", "inputDevices",
                       {{"inputs", json::array({{{"id", "desk"}, {"name", "Desk"}, {"isDefault", true}}})}});
  json started = frame("$ID", "enrollmentCaptureStarted", {{"deviceName", "Desk"}, {"voiceIsolation", false}});
  // Each reply takes 1,200 ms, which is within two seconds, but the two add up to 2,400 ms.
  // Recording therefore fails only if one deadline covers both listing and starting; a fresh two
  // seconds for each would let it through.
  if (c.slow_start) {
    devices["sleepMs"] = 1'200;
    started["sleepMs"] = 1'200;
  }
  // No audio frame follows the start, and the stop reports 0 recorded samples, so in the quick
  // case the passage ends empty.
  FakeWorker capture(json::array({json::array({frame("$ID", "microphoneAccessStatus", {{"status", "authorized"}})}),
                                  json::array({devices}), json::array({started}),
                                  json::array({frame("$ID", "captureStopped", {{"recordedSamples", 0}})})}));
  make(capture);
  const auto id = service_->begin().value();
  auto recording = service_->record({id, 0});
  if (c.slow_start) {
    ASSERT_FALSE(recording.has_value());
    EXPECT_EQ(recording.error(), WorkspaceError::internal("Voice setup could not continue. Try again."));
  } else {
    ASSERT_TRUE(recording.has_value()) << recording.error().message();
    // The capture started properly, so the empty passage comes to light only here, as an error
    // from stop().
    EXPECT_FALSE(service_->stop({id, *recording->generation}).has_value());
  }
  // Neither failure ends the run: its status is still there, in the retry phase, with the reason
  // for the user.
  const auto status = service_->snapshot();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->phase, dv::EnrollmentPhase::Retry);
  EXPECT_EQ(status->message, std::optional<std::string>(c.shown));
}

INSTANTIATE_TEST_SUITE_P(Captures, FailedCaptureTest,
                         ::testing::Values(FailedCapture{"EachReplyWithinTwoSecondsBothTogetherAfter", true,
                                                         "Voice setup could not continue. Try again."},
                                           FailedCapture{
                                               "AnEmptyPassageStopped", false,
                                               "The voice recording was interrupted. Try this prompt again."}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EnrollmentServiceTest, ThreePassagesAreCheckedAndTheVoiceSaved) {
  // The steps are appended one by one because the worker takes a flat list of 3 × 4 = 12 steps;
  // pushing each passage as a whole would nest them a level too deep.
  json steps = json::array();
  for (int i = 0; i < 3; ++i) {
    for (const auto& step : passage_steps(4)) steps.push_back(step);
  }
  FakeWorker capture(steps);
  make(capture);
  const auto id = service_->begin().value();
  // Finishing too early is refused without ending the run: the same id goes on to record all three
  // passages.
  EXPECT_EQ(service_->finish({id}).error(),
            WorkspaceError::conflict("Read and stop all three passages before checking your voice."));
  for (std::uint8_t clip = 0; clip < 3; ++clip) {
    SCOPED_TRACE(int(clip));
    auto recording = service_->record({id, clip});
    ASSERT_TRUE(recording.has_value()) << recording.error().message();
    // Stopping before any audio has arrived could leave an empty passage, which ends in a retry
    // and not in a recorded clip.
    ASSERT_TRUE(wait_until([&] { return service_->snapshot()->seconds > 0; }));
    ASSERT_TRUE(service_->stop({id, *recording->generation}).has_value());
  }
  auto saved = service_->finish({id});
  ASSERT_TRUE(saved.has_value()) << saved.error().message();
  // Revision 1 is the first profile stored in this new vault. The exact dump also fixes the
  // reply's two keys and their order.
  EXPECT_EQ(saved->to_json().dump(), R"({"enrollmentId":")" + id + R"(","profileRevision":1})");
  // Asks the vault itself, so the enrolment is shown to be stored and not merely reported by the
  // service.
  EXPECT_EQ(vault::voice::voice_setup_state(*vault_, dv::kCalibratedFingerprint).value(),
            dv::VoiceSetupState::Enrolled);
  EXPECT_FALSE(service_->snapshot().has_value());  // the run ended with its check
  EXPECT_EQ(service_->finish({id}).error(), stale_setup());
  // The checking phase can be seen only in the published list, as the snapshot is already gone
  // when finish() returns.
  const auto seen = published();
  EXPECT_NE(std::ranges::find(seen, "checking"), seen.end());
  // A new setup after the check begins from the stored revision.
  EXPECT_TRUE(service_->begin().has_value());
}

}  // namespace
}  // namespace talvorin::services::enrollment
