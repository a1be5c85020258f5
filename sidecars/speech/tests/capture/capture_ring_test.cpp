/*
 * Drives the capture ring and two codec helpers directly, with no sound server or worker process.
 * Samples go in as planes of floats and come out one stored buffer per read, mixed to mono and in
 * the order written; a read that finds nothing returns 0. The ring also carries an overflow flag,
 * which a refused write sets and later reads do not clear. The codec tests compare whole ADTS
 * headers byte by byte and flush a resampler that was given no input.
 */
#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "capture/capture_codec.hpp"
#include "capture/capture_ring.hpp"

namespace speech::capture {
namespace {

// Owns one ring for a scope. The handle may be null, since the creation test asks for sizes that
// are refused, so the destructor relies on destroy accepting null.
struct Ring {
  explicit Ring(std::uint32_t slots, std::uint32_t frames) : ring(capture_ring_create(slots, frames)) {}
  ~Ring() { capture_ring_destroy(ring); }
  capture_ring* ring;
};

// Callers pass temporaries and read the samples back later, so the ring must have copied them
// before the write returns.
bool write_mono(capture_ring* ring, const std::vector<float>& samples) {
  const float* planes[1] = {samples.data()};
  return capture_ring_write(ring, planes, 1, static_cast<std::uint32_t>(samples.size()), false);
}

TEST(CaptureRing, CreationBounds) {
  struct Case {
    std::uint32_t slots, frames;
    bool made;
  };
  // Values on and just past each limit: 1 to 512 slots, 1 to 48000 frames.
  const Case cases[] = {{0, 10, false},    {513, 10, false},   {1, 0, false},
                        {1, 48001, false}, {512, 48000, true}, {1, 1, true}};
  for (const Case& c : cases) {
    Ring r(c.slots, c.frames);
    EXPECT_EQ(r.ring != nullptr, c.made) << c.slots << " x " << c.frames;
  }
  capture_ring_destroy(nullptr);
}

TEST(CaptureRing, AFullRingLatchesTheOverflowForGood) {
  Ring r(64, 4);
  // A write takes a whole slot even when it is shorter, so 64 writes of 3 samples fill it. The
  // first sample carries the index to prove the order.
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(write_mono(r.ring, {float(i), 0, 0}));
  EXPECT_FALSE(capture_ring_overflowed(r.ring));
  EXPECT_FALSE(write_mono(r.ring, {1}));
  EXPECT_TRUE(capture_ring_overflowed(r.ring));
  float out[4];
  EXPECT_EQ(capture_ring_read(r.ring, out), 3u);
  EXPECT_EQ(out[0], 0.0f);
  // The read above freed a slot, yet the write is still refused.
  EXPECT_FALSE(write_mono(r.ring, {1}));
  EXPECT_TRUE(capture_ring_overflowed(r.ring));
  for (int i = 1; i < 64; ++i) {
    ASSERT_EQ(capture_ring_read(r.ring, out), 3u);
    EXPECT_EQ(out[0], float(i));
  }
  EXPECT_EQ(capture_ring_read(r.ring, out), 0u);
}

TEST(CaptureRing, UnstorableBuffersSetTheFlag) {
  struct Case {
    const char* name;
    std::uint32_t channels, frames;
  };
  const Case cases[] = {{"too long", 1, 5}, {"no frames", 1, 0}, {"no channels", 0, 2}};
  std::vector<float> samples(8, 0.25f);
  const float* planes[1] = {samples.data()};
  for (const Case& c : cases) {
    Ring r(4, 4);
    EXPECT_FALSE(capture_ring_write(r.ring, planes, c.channels, c.frames, true)) << c.name;
    EXPECT_TRUE(capture_ring_overflowed(r.ring)) << c.name;
    float out[4];
    EXPECT_EQ(capture_ring_read(r.ring, out), 0u) << c.name;
  }
}

TEST(CaptureRing, StereoIsMixedToTheMeanWhetherInterleavedOrPlanar) {
  Ring r(4, 4);
  // Frames (1, 0) and (0.5, -0.5) average to 0.5 and 0, both exact in binary, so plain equality
  // holds.
  const std::vector<float> interleaved{1.0f, 0.0f, 0.5f, -0.5f};
  const float* one[1] = {interleaved.data()};
  ASSERT_TRUE(capture_ring_write(r.ring, one, 2, 2, true));
  const std::vector<float> left{1.0f, 0.5f}, right{0.0f, -0.5f};
  const float* two[2] = {left.data(), right.data()};
  ASSERT_TRUE(capture_ring_write(r.ring, two, 2, 2, false));
  for (int i = 0; i < 2; ++i) {
    float out[4];
    ASSERT_EQ(capture_ring_read(r.ring, out), 2u);
    EXPECT_EQ(out[0], 0.5f);
    EXPECT_EQ(out[1], 0.0f);
  }
}

TEST(CaptureCodec, AdtsHeadersCarryTheFrameLength) {
  struct Case {
    std::size_t packet;
    std::array<std::uint8_t, 7> header;
  };
  // The length is packet plus 7 header bytes, in 13 bits across bytes 3 to 5. For 200 it is 207:
  // 207 >> 3 is 0x19, and the low bits 7 fill the top of 0xFF. 8184 gives 8191, the largest that
  // fits.
  const Case cases[] = {
      {1, {0xFF, 0xF1, 0x4C, 0x40, 0x01, 0x1F, 0xFC}},
      {8184, {0xFF, 0xF1, 0x4C, 0x43, 0xFF, 0xFF, 0xFC}},
      {200, {0xFF, 0xF1, 0x4C, 0x40, 0x19, 0xFF, 0xFC}},
  };
  for (const Case& c : cases) EXPECT_EQ(adts_header(c.packet), c.header) << c.packet;
}

TEST(CaptureCodec, AFlushWithNothingHeldProducesNothing) {
  auto converter = Resampler::create(44100, 16000);
  ASSERT_TRUE(converter);
  auto tail = (*converter)->flush();
  ASSERT_TRUE(tail);
  EXPECT_TRUE(tail->empty());
}

}  // namespace
}  // namespace speech::capture
