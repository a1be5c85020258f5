// Enrollment clips on the test sound server: the clip is heard on the output it plays on, a muted
// or silent output refuses it, a new clip replaces a playing one, and a dropped stream is reported.
#include <gtest/gtest.h>

#include <thread>

#include "pulse_fixture.hpp"
#include "worker_session.hpp"

namespace speech::capture {
namespace {

using namespace speech::testing;
using Clock = std::chrono::steady_clock;

// Gives each test a null sink with a unique name, so that muting it or recording its monitor does
// not touch other outputs.
class EnrollmentPlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!pulse_available()) GTEST_SKIP() << "no test sound server (run under scripts/lib/with-test-services)";
  }

  // A sink of the test's own that the worker plays on (the client's configured default sink).
  std::string output_ = unique_name("output");
  // Member initialisers run before SetUp can skip the test, so the server is checked here as well
  // and the sink stays null without one. `output_` must be declared first, since its name is used
  // here.
  std::unique_ptr<PulseModule> sink_ =
      pulse_available() ? std::make_unique<PulseModule>(std::vector<std::string>{
                              "module-null-sink", "sink_name=" + output_, "rate=16000", "channels=1"})
                        : nullptr;

  WorkerSession start_worker() { return WorkerSession({"--capture"}, {"PULSE_SINK=" + output_}); }

  // Waits for an event the worker sends unasked, as opposed to a reply with the same type. The
  // search starts at frame `from`: a count() taken earlier hides older events, 0 includes them.
  static std::optional<ResponseFrame> event(WorkerSession& worker, const std::string& type, std::size_t from) {
    return worker.wait_for(
        [&](const ResponseFrame& f) { return f.header["id"] == "capture" && f.header["type"] == type; }, from);
  }

  static Bytes clip(double seconds) {
    return float_payload(tone(16000, static_cast<std::size_t>(16000 * seconds), 440.0, 0.5));
  }
  // Computes the count exactly as clip() does, so header and payload agree: 0.2 s is 3200 samples
  // in both.
  static nlohmann::json clip_body(double seconds) { return {{"samples", static_cast<std::int64_t>(16000 * seconds)}}; }
};

TEST_F(EnrollmentPlaybackTest, AClipIsHeardOnTheOutputOnceAndEndsWithStopped) {
  auto worker = start_worker();
  // What the output plays, as the test hears it.
  const auto heard_file = scratch_dir() / (output_ + ".raw");
  Child listener(
      {"parec", "-d", output_ + ".monitor", "--format=float32le", "--rate=16000", "--channels=1", "--latency-msec=20"},
      heard_file);
  // Waits until the recording has grown by `bytes` from its size at the time of the call, and
  // gives up after 30 s.
  auto heard_more = [&](std::uintmax_t bytes) {
    const auto target = std::filesystem::file_size(heard_file) + bytes;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (std::filesystem::file_size(heard_file) < target && Clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return std::filesystem::file_size(heard_file) >= target;
  };
  // The first byte proves that the recorder is attached; a clip started earlier could lose its
  // beginning.
  ASSERT_TRUE(heard_more(1)) << "the listener never started";

  auto started = worker.ask("p", "playEnrollmentClip", clip_body(1.0), clip(1.0));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->header["type"], "enrollmentPlaybackStarted") << started->text;
  ASSERT_TRUE(event(worker, "enrollmentPlaybackStopped", 0));
  // 4000 samples of 4 bytes, 16000 bytes in all. The recording may lag behind the event, so the
  // clip's tail must arrive before the listener is stopped.
  ASSERT_TRUE(heard_more(16000 / 4 * 4)) << "the listener stopped";  // a quarter second past the end
  listener.stop();

  std::vector<float> heard(std::filesystem::file_size(heard_file) / 4);
  std::ifstream(heard_file, std::ios::binary)
      .read(reinterpret_cast<char*>(heard.data()), static_cast<std::streamsize>(heard.size() * 4));
  // Trims the silence from both ends only, as a sine also falls below 0.2 at every zero crossing.
  // At amplitude 0.5 and 440 Hz this costs a few samples of the tone, far less than the 400
  // allowed.
  std::size_t first = 0, last = heard.size();
  while (first < heard.size() && std::fabs(heard[first]) < 0.2f) ++first;
  while (last > first && std::fabs(heard[last - 1]) < 0.2f) --last;
  EXPECT_NEAR(static_cast<double>(last - first), 16000.0, 400.0) << "the whole second, once";
  EXPECT_NEAR(tone_frequency(heard, first, last, 16000), 440.0, 3.0);
  EXPECT_NEAR(rms(heard, first + 800, last - 800), 0.5 / 1.41421356, 0.03);

  // Nothing plays now: stopping replies and changes nothing.
  auto stopped = worker.ask("s", "stopEnrollmentPlayback");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->header["type"], "enrollmentPlaybackStopped");
  EXPECT_EQ(worker.finish(), 0);
}

TEST_F(EnrollmentPlaybackTest, AMutedOrSilentOutputRefusesTheClip) {
  struct Case {
    std::string name;
    std::vector<std::string> silence, restore;
  };
  const Case cases[] = {
      {"muted", {"pactl", "set-sink-mute", output_, "1"}, {"pactl", "set-sink-mute", output_, "0"}},
      {"volume 0", {"pactl", "set-sink-volume", output_, "0"}, {"pactl", "set-sink-volume", output_, "100%"}},
  };
  auto worker = start_worker();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(run_program(c.silence));
    auto refused = worker.ask("m" + std::to_string(++n), "playEnrollmentClip", clip_body(0.2), clip(0.2));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->header["type"], "captureFailure");
    EXPECT_EQ(refused->header["code"], "outputMuted");
    ASSERT_TRUE(run_program(c.restore));
    // The same clip plays once the output is restored, so the refusal came from the output's
    // state, and the worker survived it.
    auto played = worker.ask("p" + std::to_string(n), "playEnrollmentClip", clip_body(0.2), clip(0.2));
    ASSERT_TRUE(played);
    EXPECT_EQ(played->header["type"], "enrollmentPlaybackStarted") << played->text;
  }
  // Clips that are not audio are refused without playing.
  for (float bad : {1.5f, std::nanf("")}) {
    auto refused = worker.ask("b", "playEnrollmentClip", {{"samples", 2}}, float_payload({0.1f, bad}));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->header["code"], "captureStopped");
  }
  EXPECT_EQ(worker.finish(), 0);
}

TEST_F(EnrollmentPlaybackTest, ANewClipReplacesThePlayingOneAndOnlyItsEndIsReported) {
  auto worker = start_worker();
  auto first = worker.ask("a", "playEnrollmentClip", clip_body(1.5), clip(1.5));
  ASSERT_TRUE(first);
  ASSERT_EQ(first->header["type"], "enrollmentPlaybackStarted") << first->text;
  auto second = worker.ask("b", "playEnrollmentClip", clip_body(0.3), clip(0.3));
  ASSERT_TRUE(second);
  ASSERT_EQ(second->header["type"], "enrollmentPlaybackStarted") << second->text;
  ASSERT_TRUE(event(worker, "enrollmentPlaybackStopped", 0));

  // Had the first clip not been stopped, its end would be reported about 1.2 s after this
  // third clip starts, well before the third one's own end.
  const auto sent = Clock::now();
  // Taken after the second clip's end was seen, so that event cannot be mistaken for the third
  // clip's.
  const auto from = worker.count();
  auto third = worker.ask("c", "playEnrollmentClip", clip_body(2.0), clip(2.0));
  ASSERT_TRUE(third);
  ASSERT_EQ(third->header["type"], "enrollmentPlaybackStarted") << third->text;
  ASSERT_TRUE(event(worker, "enrollmentPlaybackStopped", from));
  // Lies between the 1.2 s at which a leftover end would show up and the third clip's 2 s, with
  // 300 ms to spare for timing.
  EXPECT_GE(Clock::now() - sent, std::chrono::milliseconds(1700));
  EXPECT_EQ(worker.finish(), 0);
}

TEST_F(EnrollmentPlaybackTest, AClipWhoseStreamIsDroppedIsReportedAsAnUnavailableDevice) {
  auto worker = start_worker();
  // Ten seconds long, so that it is still playing when its stream is killed.
  auto started = worker.ask("p", "playEnrollmentClip", clip_body(10.0), clip(10.0));
  ASSERT_TRUE(started);
  ASSERT_EQ(started->header["type"], "enrollmentPlaybackStarted") << started->text;
  // Must be read before the kill, or a quick failure event could fall before the starting point of
  // the search.
  const auto from = worker.count();
  ASSERT_EQ(kill_streams_of(worker.pid(), StreamKind::Playback), 1);
  auto failure = event(worker, "captureFailure", from);
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->header["code"], "deviceUnavailable");
  auto stopped = worker.ask("s", "stopEnrollmentPlayback");
  ASSERT_TRUE(stopped);
  EXPECT_EQ(stopped->header["type"], "enrollmentPlaybackStopped");
  EXPECT_EQ(worker.finish(), 0);
  // Runs after finish(), so late events are included. The reply to "s" has the same type but its
  // own id, and is allowed.
  for (const auto& f : worker.frames())
    EXPECT_FALSE(f.header["id"] == "capture" && f.header["type"] == "enrollmentPlaybackStopped");
}

}  // namespace
}  // namespace speech::capture
