// The microphone's one holder, a starting recording's claim, and the permission gateway over
// a scripted capture worker.
#include <gtest/gtest.h>

#include "services/microphone/microphone_access.hpp"
#include "services/microphone/microphone_admission.hpp"
#include "tests/ondevice/capture/capture_support.hpp"

namespace talvorin::services::microphone {
namespace {

using ondevice::capture::testing::FakeWorker;
using ondevice::capture::testing::frame;
using ondevice::capture::testing::json;
using ondevice::capture::testing::Owner;

// Covers who may use the microphone and how permission for it is asked. Admission hands out
// objects whose lifetime is the hold or the claim, so the first test ends them with inner scopes
// and then looks at what is free. The access tests run a capture client against a scripted worker:
// a status request goes first and a prompt follows only when the status is undecided, which makes
// the number of requests part of the result.
TEST(MicrophoneAdmission, OneHolderAndARecordingClaimAhead) {
  auto admission = MicrophoneAdmission::create();
  {
    auto preview = admission->try_acquire(MicrophoneUse::Preview);
    ASSERT_TRUE(preview);
    auto again = admission->try_acquire(MicrophoneUse::Preview);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().holder, MicrophoneUse::Preview);
    auto dictation = admission->try_acquire(MicrophoneUse::Dictation);
    ASSERT_FALSE(dictation);
    EXPECT_EQ(dictation.error().holder, MicrophoneUse::Preview);
  }
  EXPECT_FALSE(admission->holder());
  {
    // Nobody holds the microphone at this point, yet the claim already turns other uses away and
    // names Recording as the holder. Only the recording itself gets past it.
    auto claim = admission->request_recording();
    ASSERT_TRUE(claim);
    EXPECT_FALSE(admission->request_recording());
    for (auto use : {MicrophoneUse::Preview, MicrophoneUse::Dictation, MicrophoneUse::VoiceEnrollment}) {
      auto refused = admission->try_acquire(use);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error().holder, MicrophoneUse::Recording);
    }
    auto recording = admission->try_acquire(MicrophoneUse::Recording);
    ASSERT_TRUE(recording);
    // While the recording holds it, a second recording may not claim it.
    EXPECT_FALSE(admission->request_recording());
  }
  EXPECT_TRUE(admission->try_acquire(MicrophoneUse::Dictation));
}

// One step of a worker script: the frames that answer one request, here a single status frame.
json status_reply(const std::string& status) {
  return json::array({frame("$ID", "microphoneAccessStatus", {{"status", status}})});
}

TEST(MicrophoneAccess, AsksOnlyWhenUndecidedAndNamesTheFix) {
  struct Case {
    const char* name;
    json steps;
    Result<MicrophoneAccessStatus> want;
    std::size_t requests;
  };
  const Case cases[] = {
      {"authorized", json::array({status_reply("authorized")}), MicrophoneAccessStatus::Authorized, 1},
      {"denied", json::array({status_reply("denied")}), MicrophoneAccessStatus::Denied, 1},
      {"asked and granted",
       json::array(
           {status_reply("notDetermined"), json::array({frame("$ID", "microphoneAccess", {{"authorized", true}})})}),
       MicrophoneAccessStatus::Authorized, 2},
      {"asked and refused",
       json::array(
           {status_reply("notDetermined"), json::array({frame("$ID", "microphoneAccess", {{"authorized", false}})})}),
       MicrophoneAccessStatus::Denied, 2},
      {"another answer", json::array({json::array({frame("$ID", "captureHello")})}),
       std::unexpected(WorkspaceError::internal("Microphone access couldn't be checked.")), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeWorker worker(c.steps);
    Owner owner;
    auto client = ondevice::capture::CaptureClient::new_inner(owner.events, nullptr, false, worker.lookup());
    MicrophoneAccess access(client);
    auto got = access.request();
    // Compared first, because the branch below looks only at got before it reads the expected
    // value or the expected error.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(*got, *c.want);
    } else {
      EXPECT_EQ(got.error().message(), c.want.error().message());
    }
    EXPECT_EQ(worker.requests().size(), c.requests);
    client->shutdown();
  }
  // Turning a status into an error needs no client, and Authorized gives no error at all.
  EXPECT_EQ(denied_access_error(MicrophoneAccessStatus::Restricted)->code(), WorkspaceErrorCode::Validation);
  EXPECT_EQ(denied_access_error(MicrophoneAccessStatus::NotDetermined)->message(),
            "Microphone access wasn't answered. Try again.");
  EXPECT_FALSE(denied_access_error(MicrophoneAccessStatus::Authorized));
}

TEST(MicrophoneAccess, ACancelledPromptEndsAtOnce) {
  // The first step answers the status request and the second hangs, so the test depends on the
  // stop request to end the prompt.
  FakeWorker worker(json::array({status_reply("notDetermined"), json::array({json{{"hang", true}}})}));
  Owner owner;
  auto client = ondevice::capture::CaptureClient::new_inner(owner.events, nullptr, false, worker.lookup());
  MicrophoneAccess access(client);
  std::stop_source cancel;
  // Waiting for the second request makes the stop arrive while the prompt is open, not before it.
  // The thread is declared after the worker and the stop source, so it joins before they are
  // destroyed.
  std::jthread canceller([&] {
    ondevice::capture::testing::wait_until([&] { return worker.requests().size() == 2; });
    cancel.request_stop();
  });
  auto got = access.request(cancel.get_token());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().code(), WorkspaceErrorCode::Cancelled);
  EXPECT_EQ(got.error().message(), "Microphone access cancelled.");
  client->shutdown();
}

}  // namespace
}  // namespace talvorin::services::microphone
