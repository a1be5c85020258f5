// Checks of live words, live speaker turns and enrollment turns, and the live run's metrics.
#include <gtest/gtest.h>

#include "ondevice/engine/requests/enrollment_turns.hpp"
#include "ondevice/engine/requests/live_output_checks.hpp"

namespace talvorin::ondevice::engine {
namespace {

using worker_codec::ComputeUnits;
using worker_codec::LiveWords;
using worker_codec::SpeakerTurn;
using worker_codec::WordTiming;

// Sets text and times only. The vocabulary field keeps its default, so these words claim no
// replacement.
WordTiming word(std::string text, double start, double end) {
  WordTiming w;
  w.text = std::move(text);
  w.start = start;
  w.end = end;
  return w;
}

// Every copy has the same times, 1.0 to 1.2. The accepted cases below rely on repeated times being
// allowed.
std::vector<WordTiming> words(std::size_t count) { return std::vector<WordTiming>(count, word("so", 1.0, 1.2)); }

// RequestError is a variant, so the message is read through a visitor whichever error type it
// holds.
std::string failure_text(const RequestError& error) {
  return std::visit([](const auto& e) { return std::string(e.message()); }, error);
}

// Collects what would be published. The sink captures this object's address, so the object must
// outlive the sink and must not be moved while it is in use.
struct Published {
  std::vector<LiveUpdate> updates;
  LiveUpdateSink sink() {
    return [this](LiveUpdate u) { updates.push_back(std::move(u)); };
  }
};

domain::vocabulary::ApprovedVocabulary approved() {
  domain::vocabulary::ApprovedVocabulary vocabulary;
  vocabulary.terms.push_back({"sertraline", {}});
  return vocabulary;
}

TEST(LiveWordsCheck, ContinuesThePublishedPrefixOnly) {
  Published published;
  // The running total of confirmed words, owned by the caller. publish_live_words takes it by
  // reference and advances it on success.
  std::uint64_t count = 0;
  // An update without any words is still published, and it carries the origin passed as the last
  // argument.
  ASSERT_TRUE(
      publish_live_words(approved(), LiveWords{0, {}, {}}, count, ComputeUnits::CpuOnly, published.sink(), 2.5));
  ASSERT_EQ(published.updates.size(), 1u);
  EXPECT_TRUE(published.updates[0].confirmed.empty());
  EXPECT_EQ(published.updates[0].origin, 2.5);

  // Two confirmed words raise the total from 0 to 2. The single tail word is not counted, since it
  // may still change.
  ASSERT_TRUE(publish_live_words(approved(), LiveWords{0, words(2), words(1)}, count, ComputeUnits::CpuOnly,
                                 published.sink(), 2.5));
  EXPECT_EQ(count, 2u);
  // The first field says how many confirmed words the worker builds on. It claims 3 while 2 are
  // published, so the update is refused, and neither the total nor the published list changes.
  auto revised =
      publish_live_words(approved(), LiveWords{3, words(1), {}}, count, ComputeUnits::CpuOnly, published.sink(), 2.5);
  ASSERT_FALSE(revised.has_value());
  EXPECT_EQ(failure_text(revised.error()), "confirmed live prefix was revised");
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(published.updates.size(), 2u);
}

TEST(LiveWordsCheck, RefusesTranscriptsBeyondTheirBounds) {
  struct Case {
    const char* name;
    std::uint64_t published;
    std::size_t confirmed;
    std::size_t tail;
    std::vector<WordTiming> extra_tail;
    std::optional<std::string> error;
  };
  // Both bounds are inclusive. 499,990 published plus 10 confirmed makes exactly 500,000 and
  // passes, while one tail word more makes 500,001 and fails, so tail words count towards the
  // size. A word may end at 9,010.0 seconds but not at 9,010.5.
  const Case cases[] = {
      {"500,000 in total", 499'990, 10, 0, {}, std::nullopt},
      {"one more tail word", 499'990, 10, 1, {}, "live transcript is too large"},
      {"a word ending at the bound", 0, 0, 0, {word("end", 9'009.0, 9'010.0)}, std::nullopt},
      {"a word ending past the bound", 0, 0, 0, {word("end", 9'009.0, 9'010.5)}, "a word timing is out of range"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Published published;
    std::uint64_t count = c.published;
    auto tail = words(c.tail);
    tail.insert(tail.end(), c.extra_tail.begin(), c.extra_tail.end());
    // The prefix equals the running total in each case, so the prefix check passes and only the
    // size or timing check can refuse.
    auto result = publish_live_words(approved(), LiveWords{c.published, words(c.confirmed), tail}, count,
                                     ComputeUnits::CpuOnly, published.sink(), 0.0);
    if (!c.error) {
      EXPECT_TRUE(result.has_value());
      EXPECT_EQ(count, c.published + c.confirmed);
      continue;
    }
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(failure_text(result.error()), *c.error);
    EXPECT_EQ(count, c.published);
    EXPECT_TRUE(published.updates.empty());
  }
}

TEST(LiveWordsCheck, ReplacementsMustUseApprovedTerms) {
  auto replaced = [](std::string term) {
    WordTiming w = word(term, 1.0, 1.5);
    // The term is moved here, which is why the word above has to be built from a copy first.
    w.vocabulary = talvorin::protocol::VocabularyReplacement{"sir trailing", std::move(term)};
    return w;
  };
  Published published;
  std::uint64_t count = 0;
  // The confirmed word uses the approved term but the tail word does not. One bad word in either
  // list refuses the whole update, so the good word is not published or counted.
  auto refused = publish_live_words(approved(), LiveWords{0, {replaced("sertraline")}, {replaced("fluoxetine")}}, count,
                                    ComputeUnits::CpuOnly, published.sink(), 0.0);
  ASSERT_FALSE(refused.has_value());
  // Yields null when the variant holds another error type, so it is checked before use.
  const auto* error = std::get_if<WorkspaceError>(&refused.error());
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->code(), WorkspaceErrorCode::ModelUnavailable);
  EXPECT_EQ(error->message(), "The speech worker used a vocabulary term that was not approved for this request.");
  EXPECT_EQ(count, 0u);
  EXPECT_TRUE(published.updates.empty());

  ASSERT_TRUE(publish_live_words(approved(), LiveWords{0, {replaced("sertraline")}, {}}, count, ComputeUnits::CpuOnly,
                                 published.sink(), 0.0));
  EXPECT_EQ(count, 1u);
}

TEST(LiveTurnsCheck, TurnsNeedCompleteDiarisationAndRange) {
  // Incomplete diarisation is acceptable as long as it brings no turns; turns that arrive with the
  // flag false are refused, even when their times are in range.
  EXPECT_TRUE(validate_live_turns(false, {}, ComputeUnits::CpuOnly).has_value());
  auto incomplete = validate_live_turns(false, {SpeakerTurn{0, 0.0, 1.0}}, ComputeUnits::CpuOnly);
  ASSERT_FALSE(incomplete.has_value());
  EXPECT_EQ(incomplete.error().message(), "invalid live speaker result");
  EXPECT_TRUE(validate_live_turns(true, {SpeakerTurn{1, 0.0, 1.0}}, ComputeUnits::CpuOnly).has_value());
  auto outside = validate_live_turns(true, {SpeakerTurn{0, 0.0, 9'011.0}}, ComputeUnits::CpuOnly);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().message(), "a speaker turn is out of range");
}

TEST(EnrollmentTurnsCheck, TurnsMustLieInsideThePrompt) {
  struct Case {
    const char* name;
    std::uint64_t prompt;
    std::vector<SpeakerTurn> turns;
    std::optional<std::string> error;
    std::vector<VoiceActivity> spans;
  };
  // Prompts are in samples and turns in seconds, at 16,000 samples a second, so 30.0 seconds fills
  // the longest prompt of 480,000. Starts round down and ends round up: 1.00001 gives 16,000.16
  // and becomes 16,000, and 1.00002 gives 16,000.32 and becomes 16,001. A turn of zero length is
  // dropped, whereas one that ends before it starts refuses the whole list. NaN compares false
  // with everything, so a plain upper-bound comparison would let it through.
  const Case cases[] = {
      {"longest prompt", 480'000, {{0, 0.0, 30.0}}, std::nullopt, {{0, 0, 480'000}}},
      {"prompt too long", 480'001, {}, "enrollment timeline is invalid", {}},
      {"empty prompt", 0, {}, "enrollment timeline is invalid", {}},
      {"ends one sample late", 16'000, {{0, 0.0, 16'001.0 / 16'000.0}}, "enrollment timeline exceeds its prompt", {}},
      {"empty turn dropped", 32'000, {{1, 0.5, 0.5}, {2, 0.5, 1.0}}, std::nullopt, {{2, 8'000, 16'000}}},
      {"rounded outwards", 32'000, {{0, 1.00001, 1.00002}}, std::nullopt, {{0, 16'000, 16'001}}},
      {"channel 63", 16'000, {{63, 0.0, 1.0}}, std::nullopt, {{63, 0, 16'000}}},
      {"channel 64", 16'000, {{64, 0.0, 1.0}}, "enrollment timeline exceeds its prompt", {}},
      {"negative start", 16'000, {{0, -0.1, 0.5}}, "enrollment timeline exceeds its prompt", {}},
      {"not finite", 16'000, {{0, 0.0, std::nan("")}}, "enrollment timeline exceeds its prompt", {}},
      {"end before start", 16'000, {{0, 0.6, 0.5}}, "enrollment timeline exceeds its prompt", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto result = checked_turns(c.turns, c.prompt);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), *c.error);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result, c.spans);
    }
  }
  // The number of turns is bounded too: 24,000 pass and one more is refused. The turns are
  // identical, so overlap is no reason for refusal.
  EXPECT_TRUE(checked_turns(std::vector<SpeakerTurn>(24'000, {0, 0.0, 0.5}), 16'000).has_value());
  EXPECT_FALSE(checked_turns(std::vector<SpeakerTurn>(24'001, {0, 0.0, 0.5}), 16'000).has_value());
}

// A feed whose answers are set by the test through public fields, and which records being
// abandoned or told of words.
class FakeFeed final : public LiveFeed {
 public:
  void abandon() override { abandoned = true; }
  LiveFeedCounters counters() const override { return state; }
  bool has_complete_word_coverage() const override { return complete; }
  void note_words() override { ++noted; }

  LiveFeedCounters state;
  bool complete = false;
  bool abandoned = false;
  int noted = 0;
};

TEST(LiveRunMetrics, ACancelledRunAbandonsItsFeedAndLogsWithoutAReceipt) {
  auto feed = std::make_shared<FakeFeed>();
  // No latency is set, so the log reports the first word as not received and its latency as none.
  feed->state = {32'000, 32'000, 16'000, 4'000, std::nullopt};
  ::testing::internal::CaptureStderr();
  { LiveRun run(feed); }
  // Read after the block above has closed, because the log line is written when the run is
  // destroyed.
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(feed->abandoned);
  // The keys are in alphabetical order and absent values print as none. The whole line is
  // compared, so a renamed or added key fails here.
  EXPECT_EQ(line,
            "talvorin: info: live completeWordCoverage=false dispatchedSamples=16000 droppedSpeakerChunks=none "
            "firstWordLatencyMs=none firstWordReceived=false matcherReceivedSamples=none maximumBacklogSamples=4000 "
            "receivedSamples=32000 retainedSamples=32000 speakerReceiptReceived=false workerFinished=false "
            "workerReceivedSamples=none\n");
}

TEST(LiveRunMetrics, AFinishedRunReportsItsReceiptAndLatency) {
  auto feed = std::make_shared<FakeFeed>();
  feed->state = {16'000, 16'000, 16'000, 800, std::chrono::milliseconds(1'250)};
  feed->complete = true;
  ::testing::internal::CaptureStderr();
  {
    LiveRun run(feed);
    // In order: samples the worker received, samples the matcher received, and speaker chunks
    // dropped. Different numbers are used so that a swap would show in the log.
    run.set_speaker_receipt({16'000, 15'000, 2});
    run.set_worker_finished();
  }
  const std::string line = ::testing::internal::GetCapturedStderr();
  EXPECT_FALSE(feed->abandoned);
  EXPECT_EQ(line,
            "talvorin: info: live completeWordCoverage=true dispatchedSamples=16000 droppedSpeakerChunks=2 "
            "firstWordLatencyMs=1250 firstWordReceived=true matcherReceivedSamples=15000 maximumBacklogSamples=800 "
            "receivedSamples=16000 retainedSamples=16000 speakerReceiptReceived=true workerFinished=true "
            "workerReceivedSamples=16000\n");
}

TEST(LiveRelay, WordsTellTheFeedBeforeTheRecordingHearsOfThem) {
  FakeFeed feed;
  std::vector<std::size_t> seen;
  // Records the word count of each update, confirmed and volatile together.
  LiveUpdateSink sink = [&](LiveUpdate u) { seen.push_back(u.confirmed.size() + u.volatile_words.size()); };
  // An update without words still reaches the sink, which records 0, but the feed is not told of
  // any words.
  relay_live_update(feed, sink, LiveUpdate{});
  EXPECT_EQ(feed.noted, 0);
  // One word in either list is enough to notify the feed, even with nothing confirmed yet.
  relay_live_update(feed, sink, LiveUpdate{{}, words(1), 0.0});
  EXPECT_EQ(feed.noted, 1);
  EXPECT_EQ(seen, (std::vector<std::size_t>{0, 1}));
}

}  // namespace
}  // namespace talvorin::ondevice::engine
