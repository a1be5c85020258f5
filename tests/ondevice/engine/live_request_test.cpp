// The live run against the scripted stand-in worker with a recording's audio held in memory.
#include <gtest/gtest.h>

#include <deque>
#include <utility>

#include "engine_frames.hpp"
#include "sidecar_fixture.hpp"
#include "ondevice/engine/requests/live_request.hpp"

namespace talvorin::ondevice::engine {
namespace {

using namespace testing;

// Audio that has all arrived before the run starts.
class FinishedAudio final : public LiveAudioSource {
 public:
  // All samples form one chunk, which take() can hand out only as a whole.
  explicit FinishedAudio(std::size_t samples) { chunks_.emplace_back(samples, std::int16_t{10}); }
  double activate() override { return 0.0; }
  Wait wait_for_audio(std::size_t, std::chrono::steady_clock::time_point, std::stop_token) override {
    return Wait::Ready;
  }
  std::vector<std::int16_t> take(std::size_t max_samples) override {
    std::vector<std::int16_t> out;
    // Chunks are never split: with 3,000 samples in the one chunk, a limit of 2,999 returns
    // nothing and a limit of 3,000 or more returns everything and leaves the source drained.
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

// Audio with less than a batch pending when the first tick passes, and nothing after it.
class TickAudio final : public LiveAudioSource {
 public:
  explicit TickAudio(std::size_t pending) : pending_(pending) {}
  double activate() override { return 0.0; }
  Wait wait_for_audio(std::size_t, std::chrono::steady_clock::time_point, std::stop_token) override {
    // The first call reports a tick and later ones report Ready, so a run passes through its tick
    // branch once and then goes on to the end of the audio.
    return ticked_++ == 0 ? Wait::Tick : Wait::Ready;
  }
  std::vector<std::int16_t> take(std::size_t) override {
    // The exchange empties the source in the same step, so a second take() returns nothing and
    // drained() turns true. The limit is ignored, which suits a source whose pending audio is
    // below a batch.
    return std::vector<std::int16_t>(std::exchange(pending_, 0), 7);
  }
  bool drained() override { return pending_ == 0; }
  void abandon() override {}
  LiveFeedCounters counters() const override { return {}; }
  bool has_complete_word_coverage() const override { return false; }
  void note_words() override {}

 private:
  std::size_t pending_;
  int ticked_ = 0;
};

json word(const std::string& text, double start) { return {{"text", text}, {"start", start}, {"end", start + 0.25}}; }

// The offset is the number of words confirmed in earlier snapshots: after one that confirmed two
// words, the next starts at offset 2 and lists just the new ones.
json live_words(std::uint64_t offset = 0, json confirmed = json::array()) {
  return {{"confirmedOffset", offset}, {"confirmed", std::move(confirmed)}, {"volatile", json::array()}};
}

// The received count fills both the engine's and the matcher's field, so the two agree with each
// other, and a test makes coverage wrong just by passing a number that differs from the samples
// sent.
json live_ended(std::uint64_t received, bool complete, json snapshot = live_words()) {
  return frame(
      "liveEnded",
      {{"vocabulary", {{"segments", 0}, {"milliseconds", 1.5}}},
       {"restartRequired", false},
       {"diarizationComplete", complete},
       {"speakerCoverage", {{"receivedSamples", received}, {"matcherReceivedSamples", received}, {"droppedChunks", 0}}},
       {"speakerTurns", json::array()},
       {"snapshot", std::move(snapshot)}});
}

// The steps form one run, the life of one worker process, and are answered in order.
json script(std::vector<json> steps) { return json{{"version", "0.18.3"}, {"runs", json::array({steps})}}; }

TEST(LiveRunTest, PendingTailIsSentInOneBatchThenTheRunEnds) {
  struct Case {
    const char* name;
    std::uint64_t received;
    bool ok;
  };
  // Both cases send 3,000 samples. The worker's closing count decides: 3,000 is accepted, while
  // 2,999 must fail the run although the worker itself reported no error.
  const Case cases[] = {{"coverage matches", 3'000, true}, {"one sample short", 2'999, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StandIn stand_in(script({step({frame("vocabularyReady")}), step({frame("liveReady")}),
                             step({frame("liveText", live_words())}), step({live_ended(c.received, false)})}));
    auto client = stand_in.client(std::make_shared<ManualTimer>());
    auto audio = std::make_shared<FinishedAudio>(3'000);
    std::vector<double> origins;
    StderrCapture stderr_text;
    auto completed = run_live(*client, worker_codec::ModelPaths{}, {}, audio,
                              [&](LiveUpdate update) { origins.push_back(update.origin); }, {}, {});
    EXPECT_EQ(completed.has_value(), c.ok);
    // The ids follow one another, req-4 for the audio and req-5 for the end, so the 3,000 samples
    // went out in one request with nothing sent in between.
    EXPECT_TRUE(stand_in.saw("0 liveAudio req-4"));
    EXPECT_TRUE(stand_in.saw("0 endLive req-5"));
    EXPECT_FALSE(origins.empty());
    // A worker whose count is wrong is dropped, so it has no process id afterwards. After a good
    // run it stays up for the next request.
    EXPECT_EQ(client->worker_pid().has_value(), c.ok);
    EXPECT_FALSE(audio->abandoned);
    if (c.ok) {
      EXPECT_FALSE(completed->complete_coverage);
    } else {
      // The user reads a general sentence, while the exact reason goes to stderr alone.
      EXPECT_EQ(completed.error().message(), "The speech engine stopped unexpectedly. Try again.");
      EXPECT_NE(stderr_text.text().find("invalid live speaker coverage"), std::string::npos);
    }
  }
}

// Snapshots carry only newly confirmed words: the completion holds the whole run's, in order.
TEST(LiveRunTest, CompletionHoldsEveryConfirmedWordOfTheRun) {
  // Two words arrive in the reply to the audio and the third in the snapshot of the closing frame.
  // A completion built from either snapshot alone would lose words.
  StandIn stand_in(script({step({frame("vocabularyReady")}), step({frame("liveReady")}),
                           step({frame("liveText", live_words(0, {word("hello", 0.0), word("there", 0.3)}))}),
                           step({live_ended(3'000, false, live_words(2, {word("again", 0.6)}))})}));
  auto client = stand_in.client(std::make_shared<ManualTimer>());
  std::vector<std::size_t> confirmed_per_update;
  auto completed =
      run_live(*client, worker_codec::ModelPaths{}, {}, std::make_shared<FinishedAudio>(3'000),
               [&](LiveUpdate update) { confirmed_per_update.push_back(update.confirmed.size()); }, {}, {});
  ASSERT_TRUE(completed.has_value()) << completed.error().message();
  std::vector<std::string> texts;
  for (const auto& w : completed->confirmed) texts.push_back(w.text);
  EXPECT_EQ(texts, (std::vector<std::string>{"hello", "there", "again"}));
  // The first update carries no words, the second the two from the audio's reply and the third the
  // one from the closing snapshot. A 3 at the end would mean that updates repeat words already
  // delivered.
  EXPECT_EQ(confirmed_per_update, (std::vector<std::size_t>{0, 2, 1}));
}

// When the tick passes, pending audio below a batch is sent; a snapshot alone only without audio.
TEST(LiveRunTest, TickSendsPendingAudioOrASnapshot) {
  struct Case {
    const char* name;
    std::size_t pending;
    const char* request;
  };
  const Case cases[] = {{"3,000 samples pending", 3'000, "0 liveAudio req-4"},
                        {"nothing pending", 0, "0 liveSnapshot req-4"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The closing frame reports exactly the pending samples, 3,000 or 0, because any other count
    // would fail the run on its coverage check before the requests are compared.
    StandIn stand_in(script({step({frame("vocabularyReady")}), step({frame("liveReady")}),
                             step({frame("liveText", live_words())}), step({live_ended(c.pending, false)})}));
    auto client = stand_in.client(std::make_shared<ManualTimer>());
    auto completed =
        run_live(*client, worker_codec::ModelPaths{}, {}, std::make_shared<TickAudio>(c.pending), {}, {}, {});
    ASSERT_TRUE(completed.has_value()) << completed.error().message();
    // Both cases expect the same id, req-4, so the tick causes one request, either the audio or
    // the snapshot, and req-5 already ends the run.
    EXPECT_TRUE(stand_in.saw(c.request));
    EXPECT_TRUE(stand_in.saw("0 endLive req-5"));
  }
}

}  // namespace
}  // namespace talvorin::ondevice::engine
