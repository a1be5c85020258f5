// The capture client and its stream reader: numbering, the child's environment, refusals,
// the routing of answers and events to the owner, and every way a broken stream ends;
// against a scripted fake worker and against the real `talvorin-speech --capture`.
#include <atomic>
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>

#include "capture_support.hpp"
#include "tests/support/scoped_environment.hpp"
#include "ondevice/worker_codec/wire_enums.hpp"

namespace talvorin::ondevice::capture {
namespace {

using namespace testing;
namespace req = worker_codec::request;
namespace rsp = worker_codec::response;

// Counts what the client reports about memory pressure. The counters are atomic, so the test can
// read them while another thread calls the observer.
class CountingObserver final : public MemoryPressureObserver {
 public:
  void changed(bool active) override { (active ? on : off)++; }
  void stopped() override { stops++; }
  std::atomic<int> on{0}, off{0}, stops{0};
};

// One script step with a single answer that has no body. "$ID" marks an answer to the request,
// where events carry the fixed id "capture".
json ack(const std::string& type) { return json::array({frame("$ID", type)}); }

using test_support::ScopedEnvironment;

TEST(CaptureClient, NumbersRequestsAndStartsTheChildWithOnlyPathHomeAndTheSoundServer) {
  // An empty optional leaves the variable unset. The expected list is in sorted order, because the
  // test sorts the logged environment before comparing.
  struct Case {
    const char* name;
    bool encode;
    std::optional<std::string> home, runtime, server;
    std::vector<std::string> expected;
  };
  // HOME is passed even when unset, then as an empty value, while an empty runtime folder is
  // dropped. The encoder gets neither sound variable although both are set, since only the capture
  // role needs the sound server.
  const std::vector<Case> cases = {
      {"home set",
       false,
       "/home/clinician",
       std::nullopt,
       std::nullopt,
       {"HOME=/home/clinician", "PATH=/usr/bin:/bin"}},
      {"home unset", false, std::nullopt, std::nullopt, std::nullopt, {"HOME=", "PATH=/usr/bin:/bin"}},
      {"sound server of the session",
       false,
       "/home/clinician",
       "/run/user/1000",
       "unix:/run/user/1000/pulse/native",
       {"HOME=/home/clinician", "PATH=/usr/bin:/bin", "PULSE_SERVER=unix:/run/user/1000/pulse/native",
        "XDG_RUNTIME_DIR=/run/user/1000"}},
      {"empty runtime folder",
       false,
       "/home/clinician",
       "",
       std::nullopt,
       {"HOME=/home/clinician", "PATH=/usr/bin:/bin"}},
      {"encoder",
       true,
       "/home/clinician",
       "/run/user/1000",
       "unix:/run/user/1000/pulse/native",
       {"HOME=/home/clinician", "PATH=/usr/bin:/bin"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One step for each of the two requests below.
    FakeWorker worker(json::array({ack("captureHello"), ack("captureHello")}));
    Owner owner;
    auto client = CaptureClient::new_inner(owner.events, nullptr, c.encode, worker.lookup());
    {
      // The environment has to be in place only for the first request, because that is the one
      // that starts the child. TMPDIR and DISPLAY are set to show that they are not handed on.
      ScopedEnvironment environment{{"HOME", c.home},
                                    {"XDG_RUNTIME_DIR", c.runtime},
                                    {"PULSE_SERVER", c.server},
                                    {"TMPDIR", "/tmp"},
                                    {"DISPLAY", ":0"}};
      ASSERT_TRUE(client->request(req::Hello{}));
    }
    // Runs after the old environment is back, and reaches the child that is already running.
    ASSERT_TRUE(client->request(req::ListInputs{}));

    const auto lines = worker.lines();
    // One line for the start, with environment and arguments, then one for each request. A second
    // start would add a line.
    ASSERT_EQ(lines.size(), 3u);
    std::vector<std::string> env = lines[0]["env"];
    std::sort(env.begin(), env.end());
    EXPECT_EQ(env, c.expected);
    EXPECT_EQ(lines[0]["args"], json::array({c.encode ? "--encode" : "--capture"}));
    // Numbers begin at 1 and go up by one with each request.
    EXPECT_EQ(lines[1]["id"], "capture-1");
    EXPECT_EQ(lines[2]["id"], "capture-2");
    EXPECT_EQ(lines[2]["type"], "listInputs");
    client->shutdown();
  }
}

TEST(CaptureClient, RefusesAfterShutdownAndAcrossAWorkspaceRelease) {
  FakeWorker worker(json::array({ack("captureHello"), ack("captureHello")}));
  Owner owner;
  CountingObserver* observer = new CountingObserver;
  // Owns the observer. The raw pointer is kept just to read the counters and stays valid as long
  // as this does.
  std::shared_ptr<MemoryPressureObserver> held(observer);
  auto client = CaptureClient::new_inner(owner.events, held, true, worker.lookup());

  // Read before the release, so that it can play the part of a request that began in the old
  // workspace.
  const std::uint64_t before = client->generation();
  ASSERT_TRUE(client->request(req::Hello{}));
  const auto first_pid = client->child_pid();
  // A release ends the child, raises the generation by one, tells the observer once that pressure
  // reports have stopped, and sends the owner a drain message behind the earlier frames.
  ASSERT_TRUE(client->release_workspace());
  EXPECT_EQ(client->generation(), before + 1);
  EXPECT_FALSE(client->child_pid());
  EXPECT_EQ(observer->stops.load(), 1);
  ASSERT_TRUE(owner.wait_for_tag("Drained"));
  // No stream-end failure for a stop the client made itself.
  for (const auto& tag : owner.seen()) EXPECT_NE(tag, "captureFailure:captureStopped");

  // A request that read the old generation is refused and still uses up its number.
  auto stale = client->request_in_workspace(req::Hello{}, {}, before);
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message(), kCaptureStoppedMessage);
  ASSERT_TRUE(client->request(req::Hello{}));
  EXPECT_NE(client->child_pid(), first_pid);
  const auto requests = worker.requests();
  // Two requests were logged although three were made: the stale one never reached a worker.
  ASSERT_EQ(requests.size(), 2u);
  // The first hello took number 1 and the refused one number 2, so the second request that was
  // sent is capture-3.
  EXPECT_EQ(requests[1]["id"], "capture-3");
  EXPECT_EQ(worker.starts(), 2u);

  client->shutdown();
  // A repeated shutdown must do no harm.
  client->shutdown();
  auto refused = client->request(req::Hello{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Internal);
  // The refused request started no child: the count is still the first start plus the one after
  // the release.
  EXPECT_EQ(worker.starts(), 2u);
}

TEST(CaptureClient, APayloadOutOfBoundsFailsAloneAndTheChildKeepsRunning) {
  // The script has answers for the two hellos only, so the refused request must not use up a step.
  FakeWorker worker(json::array({ack("captureHello"), ack("captureHello")}));
  Owner owner;
  auto client = CaptureClient::new_inner(owner.events, nullptr, true, worker.lookup());
  ASSERT_TRUE(client->request(req::Hello{}));
  const auto pid = client->child_pid();
  auto bad = client->request_with_payload(req::EncodeAudio{3, 4, worker_codec::SampleFormat::Pcm16, false},
                                          std::vector<std::byte>(4));
  ASSERT_FALSE(bad);
  // The message is the same as for a stopped client; it is the unchanged pid below that shows the
  // child survived.
  EXPECT_EQ(bad.error().message(), kCaptureStoppedMessage);
  ASSERT_TRUE(client->request(req::Hello{}));
  EXPECT_EQ(client->child_pid(), pid);
  client->shutdown();
}

TEST(CaptureClient, ABrokenStreamFailsTheRequestAndEndsWithOneCaptureStopped) {
  // A consistent first packet: 1024 samples bring the stream total to 1024. The case that skips
  // samples builds on it.
  const json aac_first = frame("capture", "aacFrames", {{"payloadBytes", 0}, {"frames", 1024}, {"samples", 1024}});
  struct Case {
    const char* name;
    json frames;
  };
  // Each script breaks the stream while the start request waits for its answer. Not all of them
  // are garbled: an error, an engine message, or a pressure event under a request id is well
  // formed but has no place here. In the AAC case the total goes from 1024 to 3072 with a frame of
  // 1024 samples, where 2048 would follow, so 1024 samples are missing.
  const Case cases[] = {
      {"header length 65,537", json::array({json{{"header", {{"id", "$ID"}}}, {"length", 65537}}})},
      {"header length 0", json::array({json{{"header", json::object()}, {"length", 0}}})},
      {"an error message", json::array({frame("$ID", "error", {{"message", "no"}})})},
      {"an engine message", json::array({frame("$ID", "liveReady")})},
      {"pressure with a request id", json::array({frame("$ID", "captureMemoryPressure", {{"active", true}})})},
      {"a NaN PCM sample", json::array({json{{"header",
                                              {{"id", "capture"},
                                               {"protocolVersion", 30},
                                               {"type", "pcm16k"},
                                               {"payloadBytes", 8},
                                               {"frames", 2},
                                               {"samples", 2}}},
                                             {"floats", {0.5, "nan"}}}})},
      {"AAC totals that skip samples",
       json::array(
           {aac_first, frame("capture", "aacFrames", {{"payloadBytes", 0}, {"frames", 3072}, {"samples", 1024}})})},
      {"the child exits", json::array({json{{"exit", 0}}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second step is for the hello that goes to the new child.
    FakeWorker worker(json::array({c.frames, ack("captureHello")}));
    Owner owner;
    auto observer = std::make_shared<CountingObserver>();
    auto client = CaptureClient::new_inner(owner.events, observer, false, worker.lookup());
    auto answer = client->request(req::StartCapture{"mic"});
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().message(), kCaptureStoppedMessage);
    // The owner records on its own thread, so the failed request alone does not mean that the
    // event has been seen yet.
    ASSERT_TRUE(owner.wait_for_tag("captureFailure:captureStopped"));
    const auto seen = owner.seen();
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "captureFailure:captureStopped"), 1);
    // The failure is the last thing the owner sees; no frame of the broken stream comes after it.
    EXPECT_EQ(seen.back(), "captureFailure:captureStopped");
    // The stop has to be reported, but how often is left open here, unlike the exact count after a
    // release.
    EXPECT_GE(observer->stops.load(), 1);
    // Matters for the NaN case: one bad sample keeps the entire frame from the owner, including
    // the good 0.5 before it.
    EXPECT_EQ(std::count(seen.begin(), seen.end(), "pcm16k"), 0);
    // Once the reader has let go of the old child, the next request starts a new one.
    ASSERT_TRUE(wait_until([&] { return !client->child_pid(); }));
    ASSERT_TRUE(client->request(req::Hello{}));
    EXPECT_EQ(worker.starts(), 2u);
    client->shutdown();
  }
}

TEST(CaptureClient, RoutesAnswersAndEventsToTheOwnerInStreamOrder) {
  const json started = frame("$ID", "captureStarted",
                             {{"deviceName", "Desk mic"}, {"voiceIsolation", false}, {"encoderDelayFrames", 1024}});
  const json level = frame("capture", "level", {{"level", 0.25}, {"recordedSamples", 160}});
  const json pressure = frame("capture", "captureMemoryPressure", {{"active", true}});
  // Two samples of four bytes each make the eight payload bytes.
  const json pcm = json{{"header",
                         {{"id", "capture"},
                          {"protocolVersion", 30},
                          {"type", "pcm16k"},
                          {"payloadBytes", 8},
                          {"frames", 2},
                          {"samples", 2}}},
                        {"floats", {0.5, -0.5}}};
  // One step per request, in the order of the calls below. The first step sends its events ahead
  // of the answer, so they have to be routed while the request is still waiting.
  FakeWorker worker(
      json::array({json::array({level, pressure, pcm, started}),
                   json::array({frame("$ID", "captureFailure", {{"code", "deviceUnavailable"}})}),
                   json::array({frame("$ID", "captureFailure", {{"code", "outputMuted"}})}), ack("capturePaused")}));
  Owner owner;
  auto observer = std::make_shared<CountingObserver>();
  auto client = CaptureClient::new_inner(owner.events, observer, false, worker.lookup());

  auto answer = client->request(req::StartCapture{"mic"});
  ASSERT_TRUE(answer);
  EXPECT_TRUE(std::holds_alternative<rsp::CaptureStarted>(*answer));
  // Needs no wait: the owner records a frame before it sends the ack, and the request returns only
  // after the ack. The pressure event is absent because it goes to the observer instead.
  EXPECT_EQ(owner.seen(), (std::vector<std::string>{"level", "pcm16k", "captureStarted+ack"}));
  EXPECT_EQ(observer->on.load(), 1);

  auto unavailable = client->request(req::StartCapture{"gone"});
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().code(), WorkspaceErrorCode::Validation);
  EXPECT_EQ(unavailable.error().message(), "Choose an available microphone.");
  // Still the three entries from before: an unavailable device becomes the requester's error and
  // is not forwarded to the owner.
  EXPECT_EQ(owner.seen().size(), 3u);

  auto muted = client->request_with_payload(req::PlayEnrollmentClip{1, 4}, std::vector<std::byte>(4));
  ASSERT_FALSE(muted);
  EXPECT_EQ(muted.error().code(), WorkspaceErrorCode::AudioOutputMuted);
  // Muted output goes both ways, to the owner as a frame with an ack and to the requester as an
  // error.
  EXPECT_EQ(owner.seen().back(), "captureFailure:outputMuted+ack");

  // The owner's refusal of a forwarded answer becomes the requester's error.
  owner.ack_reply = [] {
    // Until now the owner accepted every ack with an empty Status. The worker itself confirms the
    // pause, so the error below can come only from here.
    return Status(std::unexpected(WorkspaceError::conflict("No active recording is available.")));
  };
  auto refused = client->request(req::PauseCapture{});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "No active recording is available.");
  client->shutdown();
}

// The real worker: the first requests of a capture child and of an encoder child.
TEST(CaptureClientRealWorker, AnswersPermissionAndRefusesCaptureRequestsInTheEncoderRole) {
  Owner owner;
  // The third argument picks the role: false starts the child with --capture, true with --encode.
  auto capture = CaptureClient::new_inner(owner.events, nullptr, false, real_worker());
  auto status = capture->request(req::MicrophoneAccessStatus{});
  ASSERT_TRUE(status) << status.error().message();
  // Only the kind of answer is checked, as the permission itself depends on the machine.
  EXPECT_TRUE(std::holds_alternative<rsp::MicrophoneAccessStatus>(*status));
  capture->shutdown();

  Owner encoder_owner;
  auto encoder = CaptureClient::new_inner(encoder_owner.events, nullptr, true, real_worker());
  auto refused = encoder->request(req::StartCapture{"mic"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::Validation);
  // The refusal above must not end the session: the same client still gets its encoder ready.
  auto ready = encoder->request(req::EncodeBegin{48'000});
  ASSERT_TRUE(ready) << ready.error().message();
  EXPECT_TRUE(std::holds_alternative<rsp::EncodeReady>(*ready));
  encoder->shutdown();
}

}  // namespace
}  // namespace talvorin::ondevice::capture
