// The live run against the scripted stand-in worker with a recording's audio held in memory.
#include <gtest/gtest.h>

#include <deque>

#include "engine_frames.hpp"
#include "sidecar_fixture.hpp"
#include "speech/live_worker.hpp"

namespace talvorin::speech {
namespace {

using namespace testing;

// Audio that has all arrived before the run starts.
class FinishedAudio final : public LiveAudioSource {
 public:
  // The whole recording is one chunk, so it can only leave in a single piece.
  explicit FinishedAudio(std::size_t samples) { chunks_.emplace_back(samples, std::int16_t{10}); }
  double activate() override { return 0.0; }
  Wait wait_for_audio(std::size_t, std::chrono::steady_clock::time_point, std::stop_token) override {
    return Wait::Ready;
  }
  // Hands out whole chunks while they fit. If the front chunk is larger than `max_samples`, the
  // result is empty and drained() stays false: the 3,000-sample chunk needs a limit of at least
  // 3,000.
  std::vector<std::int16_t> take(std::size_t max_samples) override {
    std::vector<std::int16_t> out;
    while (!chunks_.empty() && out.size() + chunks_.front().size() <= max_samples) {
      out.insert(out.end(), chunks_.front().begin(), chunks_.front().end());
      chunks_.pop_front();
    }
    return out;
  }
  bool drained() override { return chunks_.empty(); }
  void abandon() override { abandoned = true; }
  LiveFeedCounters counters() const override { return {}; }
  bool has_complete_word_coverage() const override { return true; }
  void note_words() override {}
  bool abandoned = false;

 private:
  std::deque<std::vector<std::int16_t>> chunks_;
};

json live_words() { return {{"confirmedOffset", 0}, {"confirmed", json::array()}, {"volatile", json::array()}}; }

// `received` fills both sample counts and no chunk is reported dropped, so the two counts always
// agree with each other and can differ only from what was sent. `complete` is independent of them.
json live_ended(std::uint64_t received, bool complete) {
  return frame("liveEnded", {{"vocabulary", {{"segments", 0}, {"milliseconds", 1.5}}},
                             {"restartRequired", false},
                             {"diarizationComplete", complete},
                             {"speakerCoverage",
                              {{"receivedSamples", received}, {"matcherReceivedSamples", received}, {"droppedChunks", 0}}},
                             {"speakerTurns", json::array()},
                             {"snapshot", live_words()}});
}

// The steps become a single run, so the script describes one worker launch.
json script(std::vector<json> steps) { return json{{"version", "0.18.3"}, {"runs", json::array({steps})}}; }

TEST(LiveRunTest, PendingTailIsSentInOneBatchThenTheRunEnds) {
  struct Case {
    const char* name;
    std::uint64_t received;
    bool ok;
  };
  // The source holds 3,000 samples. A report of 2,999 must fail the run even though every other
  // field is the same.
  const Case cases[] = {{"coverage matches", 3'000, true}, {"one sample short", 2'999, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn stand_in(script({step({frame("vocabularyReady")}), step({frame("liveReady")}),
                             step({frame("liveText", live_words())}), step({live_ended(c.received, false)})}));
    auto client = stand_in.client(std::make_shared<ManualTimer>());
    auto audio = std::make_shared<FinishedAudio>(3'000);
    std::vector<double> origins;
    // Declared before the run so that the diagnostic checked below is captured.
    StderrCapture stderr_text;
    auto completed = run_live(*client, protocol::ModelPaths{}, {}, audio,
                              [&](LiveUpdate update) { origins.push_back(update.origin); }, {});
    EXPECT_EQ(completed.has_value(), c.ok);
    EXPECT_TRUE(stand_in.saw("0 liveAudio req-4"));
    EXPECT_TRUE(stand_in.saw("0 endLive req-5"));
    EXPECT_FALSE(origins.empty());
    // The worker stays up after a good run and is gone after a report that does not add up.
    EXPECT_EQ(client->worker_pid().has_value(), c.ok);
    EXPECT_FALSE(audio->abandoned);
    if (c.ok) {
      // Matching counts let the run succeed, yet the scripted `diarizationComplete` of false still
      // reaches the caller.
      EXPECT_FALSE(completed->complete_coverage);
    } else {
      // The caller gets a general message, while the precise reason goes to stderr only.
      EXPECT_EQ(completed.error().message(), "The speech engine stopped unexpectedly. Try again.");
      EXPECT_NE(stderr_text.text().find("invalid live speaker coverage"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace talvorin::speech
