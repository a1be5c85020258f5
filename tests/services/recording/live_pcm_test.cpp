// A recording's retained 16 kHz audio: bounds, conversion, the live queue's states and the
// waveform overview.
#include <gtest/gtest.h>

#include "services/recording/live_pcm.hpp"

namespace talvorin::services::recording {
namespace {

// The default of 0.25 is inside the accepted range and finite, so a refused push can only be due
// to its length.
std::vector<float> constant(std::size_t n, float value = 0.25F) { return std::vector<float>(n, value); }

// The limit of one push is inclusive: 65,536 samples pass and 65,537 fail. A refused push adds
// nothing, which is why the total still stands at the first push alone.
TEST(LivePcm, BoundsAndConversion) {
  auto pcm = LivePcm::create(false);
  EXPECT_TRUE(pcm->push(constant(65'536)));
  auto too_many = pcm->push(constant(65'537));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error().code(), WorkspaceErrorCode::AudioUnreadable);
  EXPECT_FALSE(pcm->push(std::vector<float>{0.0F, std::nanf("")}));
  EXPECT_EQ(pcm->total_samples(), 65'536u);
  EXPECT_EQ(to_pcm16(1.0F), 32'767);
  // The 16-bit range is uneven, so -1.0 reaches -32,768 while 1.0 stops at 32,767; input beyond
  // full scale is clamped instead of wrapping.
  EXPECT_EQ(to_pcm16(-1.0F), -32'768);
  EXPECT_EQ(to_pcm16(2.5F), 32'767);
  EXPECT_EQ(to_pcm16(0.5F), 16'384);

  auto blocks = pcm->take_retained();
  std::size_t kept = 0;
  for (const auto& block : blocks) {
    EXPECT_LE(block.size(), kRetainedBlockSamples);
    kept += block.size();
  }
  EXPECT_EQ(kept, 65'536u);
  // Taking the retained audio moves it out, so a second take finds nothing.
  EXPECT_TRUE(pcm->take_retained().empty());
}

TEST(LivePcm, QueueStatesAndCoverage) {
  {
    // Created with true, audio pushed before activation stays queued, so the live text starts at
    // 0.0 and covers everything.
    auto backfill = LivePcm::create(true);
    ASSERT_TRUE(backfill->push(constant(16'000)));
    EXPECT_EQ(backfill->activate(), 0.0);
    EXPECT_EQ(backfill->take_queued(std::chrono::milliseconds(0)).size(), 1u);
    backfill->finish();
    EXPECT_TRUE(backfill->has_complete_word_coverage());
  }
  {
    // Created with false, earlier audio is not queued: activation returns 32,000 / 16,000 = 2.0
    // seconds, the point where live text begins, and coverage stays incomplete.
    auto live = LivePcm::create(false);
    ASSERT_TRUE(live->push(constant(32'000)));
    EXPECT_EQ(live->activate(), 2.0);
    EXPECT_TRUE(live->take_queued(std::chrono::milliseconds(0)).empty());
    ASSERT_TRUE(live->push(constant(100)));
    EXPECT_EQ(live->take_queued(std::chrono::milliseconds(0)).size(), 1u);
    live->finish();
    EXPECT_FALSE(live->has_complete_word_coverage());
  }
  {
    // A queue of exactly 60 s is kept; the next sample abandons it.
    auto stalled = LivePcm::create(true);
    // 15 pushes of 64,000 are 960,000 samples, 60 s at 16 kHz, each below the limit of one push.
    for (int i = 0; i < 15; ++i) ASSERT_TRUE(stalled->push(constant(64'000)));
    EXPECT_FALSE(stalled->is_finished());
    ASSERT_TRUE(stalled->push(constant(1)));
    EXPECT_EQ(stalled->activate(), 960'001.0 / 16'000.0);
    EXPECT_FALSE(stalled->has_complete_word_coverage());
  }
}

TEST(LivePcm, OverviewHasOneHundredPeaks) {
  for (std::size_t seconds : {50u, 250u}) {
    SCOPED_TRACE(seconds);
    auto pcm = LivePcm::create(false);
    for (std::size_t s = 0; s < seconds; ++s) ASSERT_TRUE(pcm->push(constant(16'000, static_cast<float>(s % 7) / 10)));
    auto overview = pcm->capture_overview();
    ASSERT_TRUE(overview);
    ASSERT_EQ(overview->peaks.size(), 100u);
    EXPECT_EQ(overview->frames, seconds * 16'000 * 3);
    if (seconds == 50) {
      // Each peak spans half a second here, so peaks 2 and 3 both fall in second 1, which has one
      // constant level.
      EXPECT_EQ(overview->peaks[2], overview->peaks[3]);
    }
  }
  EXPECT_EQ(LivePcm::create(false)->capture_overview().error().code(), WorkspaceErrorCode::AudioUnreadable);
}

}  // namespace
}  // namespace talvorin::services::recording
