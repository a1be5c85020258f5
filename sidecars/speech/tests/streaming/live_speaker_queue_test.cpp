// The live session's speaker chunk queue and the coverage rule for live speaker evidence.
#include "streaming/live_speaker_queue.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace speech::streaming {
namespace {

// Each chunk holds its own index, so taking them back shows the order as well as the count. The
// refused 99 and 100 must not turn up, nor push out a chunk already waiting.
TEST(SpeakerChunkQueue, RefusesAtOnceWhenFullAndKeepsTheWaitingChunks) {
  SpeakerChunkQueue queue;
  for (std::size_t i = 0; i < kSpeakerQueueChunks; ++i) {
    const std::vector<float> chunk{static_cast<float>(i)};
    ASSERT_TRUE(queue.offer(chunk));
  }
  EXPECT_FALSE(queue.offer(std::vector<float>{99.0F}));
  queue.finish();
  EXPECT_FALSE(queue.offer(std::vector<float>{100.0F}));
  for (std::size_t i = 0; i < kSpeakerQueueChunks; ++i) {
    const auto chunk = queue.take({});
    ASSERT_TRUE(chunk);
    EXPECT_EQ(*chunk, std::vector<float>{static_cast<float>(i)});
  }
  // Relies on the finish above: on an open, empty queue take waits, and the empty stop token could
  // never wake it.
  EXPECT_FALSE(queue.take({}));  // finished and drained
}

TEST(SpeakerChunkQueue, ARefusedReaderRefusesOffers) {
  SpeakerChunkQueue queue;
  ASSERT_TRUE(queue.offer(std::vector<float>{1.0F}));
  queue.stop_reading();
  // One chunk is waiting, far from the limit, so the refusal comes from stop_reading and not from
  // a full queue.
  EXPECT_FALSE(queue.offer(std::vector<float>{2.0F}));
}

TEST(SpeakerChunkQueue, AWaitingReaderWakesForChunksTheEndAndCancellation) {
  SpeakerChunkQueue queue;
  std::vector<std::vector<float>> taken;
  std::jthread reader([&](std::stop_token) {
    while (auto chunk = queue.take({})) taken.push_back(std::move(*chunk));
  });
  for (int i = 0; i < 5; ++i) {
    // Offers may race ahead of the reader; the queue holds 32.
    ASSERT_TRUE(queue.offer(std::vector<float>(16'000, static_cast<float>(i))));
  }
  queue.finish();
  // The join has to come before taken is read, since the reader thread writes to it without a
  // lock.
  reader.join();
  ASSERT_EQ(taken.size(), 5U);
  EXPECT_EQ(taken[4].front(), 4.0F);

  SpeakerChunkQueue idle;
  std::stop_source stop;
  // Starts out holding a value, so that an empty result can only come from what take returned. The
  // stop may arrive before or during the wait, and take must end in both cases.
  std::optional<std::vector<float>> result{std::vector<float>{}};
  std::jthread waiter([&] { result = idle.take(stop.get_token()); });
  stop.request_stop();
  waiter.join();
  EXPECT_FALSE(result);
}

TEST(LiveSpeakerCoverage, EvidenceIsKeptOnlyWhenItCoversEverySample) {
  struct Case {
    const char* name;
    bool complete;
    // Samples received, samples that reached the matcher, and chunks dropped. The evidence is kept
    // when the first two are equal and above 0, nothing was dropped and the session was complete;
    // without the check for 0, a session with no audio would pass as fully covered.
    LiveSpeakerCoverage coverage;
    bool kept;
  };
  const Case cases[] = {
      {"all matched", true, {48'000, 48'000, 0}, true},
      {"a chunk was refused", false, {48'000, 48'000, 0}, false},
      {"no audio", true, {0, 0, 0}, false},
      {"matcher behind", true, {48'000, 32'000, 0}, false},
      {"chunks dropped", true, {48'000, 48'000, 1}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(live_evidence_covers_session(c.complete, c.coverage), c.kept);
  }
  EXPECT_EQ(encode(LiveSpeakerCoverage{3, 2, 1}).dump(),
            R"({"receivedSamples":3,"matcherReceivedSamples":2,"droppedChunks":1})");
}

}  // namespace
}  // namespace speech::streaming
