// The WAV view of stored audio: its header, the Range header's reading and the waveform
// overview's folding of per-second peaks.
#include <gtest/gtest.h>

#include "core/audio/wav_view.hpp"

namespace talvorin::core::audio::playback {
namespace {

TEST(WavView, HeaderCarriesRateAndDataSize) {
  auto empty = wav_header(48'000, 0);
  ASSERT_TRUE(empty);
  EXPECT_EQ(std::string(empty->begin(), empty->begin() + 4), "RIFF");
  EXPECT_EQ((*empty)[4], 36);
  EXPECT_EQ((*empty)[40] | ((*empty)[41] << 8), 0);
  auto ten = wav_header(48'000, 480'000);
  ASSERT_TRUE(ten);
  const auto at32 = [&](std::size_t i) {
    return static_cast<std::uint32_t>((*ten)[i] | ((*ten)[i + 1] << 8) | ((*ten)[i + 2] << 16) |
                                      (static_cast<std::uint32_t>((*ten)[i + 3]) << 24));
  };
  EXPECT_EQ(at32(24), 48'000u);
  EXPECT_EQ(at32(28), 96'000u);
  EXPECT_EQ(at32(40), 960'000u);
  EXPECT_TRUE(wav_header(48'000, 2'147'483'629));
  auto refused = wav_header(48'000, 2'147'483'630);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::AudioTooLarge);
}

TEST(WavView, RangeHeaderIsReadStrictly) {
  using Range = std::pair<std::uint64_t, std::uint64_t>;
  const struct {
    std::optional<std::string_view> header;
    std::uint64_t length;
    std::optional<Range> expected;
  } cases[] = {
      {"bytes=5-10", 8, Range{5, 7}},
      {"bytes=8-", 8, std::nullopt},
      {"bytes=-3", 8, Range{5, 7}},
      {"bytes=-0", 8, std::nullopt},
      {"bytes=-", 8, std::nullopt},
      {"bytes=5", 8, std::nullopt},
      {"Bytes=0-1", 8, std::nullopt},
      {"bytes=a-1", 8, std::nullopt},
      {"bytes=3-1", 8, std::nullopt},
      {"bytes=0-1,3-4", 8, std::nullopt},
      {"bytes=+2-+3", 8, Range{2, 3}},
      {"bytes=-100", 8, Range{0, 7}},
      {std::nullopt, 3'000'000, Range{0, 1'048'575}},
      {"bytes=0-", 3'000'000, Range{0, 1'048'575}},
      {"bytes=0-99999999", 3'000'000, Range{0, 1'048'575}},
      {std::nullopt, 0, std::nullopt},
      {"bytes=99999999999999999999-", 8, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    auto range = byte_range(c.header, c.length);
    if (c.expected) {
      ASSERT_TRUE(range);
      EXPECT_EQ(*range, *c.expected);
    } else {
      ASSERT_FALSE(range);
      EXPECT_EQ(range.error().message(), "This playback range is unavailable.");
    }
  }
}

TEST(WavView, PeaksCoverAtLeastOneSecondEach) {
  EXPECT_EQ(waveform_peaks({}), std::vector<float>(100, 0.0f));
  std::vector<float> ten;
  for (int i = 0; i < 10; ++i) ten.push_back(static_cast<float>(i) / 10);
  const auto few = waveform_peaks(ten);
  for (std::size_t i = 0; i < 100; ++i) EXPECT_FLOAT_EQ(few[i], static_cast<float>(i / 10) / 10) << i;
  std::vector<float> many(1'000, 0.1f);
  many[15] = 0.9f;
  const auto folded = waveform_peaks(many);
  EXPECT_FLOAT_EQ(folded[1], 0.9f);
  EXPECT_FLOAT_EQ(folded[0], 0.1f);
  EXPECT_FLOAT_EQ(folded[2], 0.1f);
}

TEST(WavView, SeekOriginKeepsPreRoll) {
  const std::vector<std::uint32_t> offsets{0, 1000, 2000};
  const struct {
    std::uint64_t frame;
    std::uint32_t offset;
    std::uint64_t origin;
  } cases[] = {{0, 0, 0}, {7'167, 0, 0}, {7'168, 0, 0}, {72'704, 1000, 65'536}, {10'000'000, 2000, 131'072}};
  for (const auto& c : cases) {
    auto origin = seek_origin_validated(offsets, c.frame, 1'024);
    ASSERT_TRUE(origin) << c.frame;
    EXPECT_EQ(origin->byte_offset, c.offset) << c.frame;
    EXPECT_EQ(origin->origin_frame, c.origin) << c.frame;
  }
  EXPECT_FALSE(seek_origin_validated({}, 0, 0));
}

TEST(WavView, SamplesRoundAwayFromZeroAndSaturate) {
  EXPECT_EQ(pcm16(1.0f), 32'767);
  EXPECT_EQ(pcm16(-1.0f), -32'768);
  EXPECT_EQ(pcm16(0.5f / 32'768), 1);
  EXPECT_EQ(pcm16(-0.5f / 32'768), -1);
}

}  // namespace
}  // namespace talvorin::core::audio::playback
