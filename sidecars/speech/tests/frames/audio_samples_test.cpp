/*
 * Checks that append_audio_samples turns raw chunk bytes into floats at the end of an existing
 * array, and that a refused chunk leaves that array as it was.
 */
#include "frames/audio_samples.hpp"

#include <cmath>
#include <cstring>
#include <limits>

#include <gtest/gtest.h>

namespace speech::frames {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Copies the floats in the machine's own byte order, four bytes each.
Bytes floats(std::initializer_list<float> values) {
  Bytes out(values.size() * 4);
  std::memcpy(out.data(), std::data(values), out.size());
  return out;
}

TEST(AudioSamples, ConvertsPcm16AndFloat32) {
  std::vector<float> samples;
  // Pairs are low byte first: 00 80 is -32768, and -32768 / 32768 = -1; FF 7F is 32767, giving
  // 0.999969482421875.
  ASSERT_TRUE(append_audio_samples(Bytes{0x00, 0x80, 0xFF, 0x7F, 0x00, 0x00}, 3, SampleFormat::Pcm16, samples));
  EXPECT_EQ(samples, (std::vector<float>{-1.0f, 0.999969482421875f, 0.0f}));
  const float subnormal = std::numeric_limits<float>::denorm_min();
  ASSERT_TRUE(append_audio_samples(floats({0.5f, -0.0f, subnormal}), 3, SampleFormat::Float32, samples));
  // The array was not cleared, so three old samples plus three new make six.
  EXPECT_EQ(samples.size(), 6u);
  EXPECT_EQ(samples[5], subnormal);
}

TEST(AudioSamples, RefusesChunksThatDoNotMatchTheirFormatAndLeavesTheArray) {
  struct Case {
    const char* name;
    Bytes payload;
    std::int64_t count;
    SampleFormat format;
    std::string want;
  };
  // 262145 samples do match 524290 bytes, so only the size limit refuses that row. The infinity
  // comes last, after two good samples that must not stay behind.
  const Case cases[] = {
      {"empty", {}, 0, SampleFormat::Pcm16, "An audio chunk does not match its declared format."},
      {"odd pcm16 bytes", Bytes(5), 2, SampleFormat::Pcm16, "An audio chunk does not match its declared format."},
      {"too many samples", Bytes(524290), 262145, SampleFormat::Pcm16,
       "An audio chunk does not match its declared format."},
      {"negative count", Bytes(4), -2, SampleFormat::Pcm16, "An audio chunk does not match its declared format."},
      {"last sample infinite", floats({0.1f, 0.2f, INFINITY}), 3, SampleFormat::Float32,
       "An audio sample is not finite."},
      {"NaN", floats({NAN}), 1, SampleFormat::Float32, "An audio sample is not finite."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<float> samples{0.25f, 0.5f};
    auto result = append_audio_samples(c.payload, c.count, c.format, samples);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().description(), c.want);
    EXPECT_EQ(samples, (std::vector<float>{0.25f, 0.5f}));
  }
}

TEST(AudioSamples, TheLargestPcm16ChunkFits) {
  std::vector<float> samples;
  // 262144 samples of two bytes are 524288 bytes, one sample below the refused size.
  EXPECT_TRUE(append_audio_samples(Bytes(524288), 262144, SampleFormat::Pcm16, samples));
  EXPECT_EQ(samples.size(), 262144u);
}

}  // namespace
}  // namespace speech::frames
