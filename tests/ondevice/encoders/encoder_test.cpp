// The import encoders against the real encoder worker and FFmpeg's decoder: slice geometry
// and packet retention, the single-child encoder, and a 2.5-hour source encoded in parallel
// slices whose joined stream decodes gaplessly to the source's length.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>

#include <sys/mman.h>

#include <gtest/gtest.h>

#include "ondevice/capture/capture_support.hpp"
#include "ondevice/encoders/encoder.hpp"
#include "ondevice/encoders/parallel_encoder.hpp"

namespace talvorin::ondevice::encoders {
namespace {

using namespace capture::testing;

// Checks the import encoders from their slice arithmetic up to whole encoded files. The geometry
// and sample conversion tests need no worker; the others start the real one through config() or
// ParallelEncoder. Those that check audio push a generated 1 kHz tone, collect the AAC bytes in a
// FileSink, close it and have FFmpeg decode the file. The tone can be computed at any position, so
// long sources are made block by block and compared without being kept in memory.
TEST(SliceGeometry, LeadsAndBodiesAlignToWholePackets) {
  struct Case {
    std::uint32_t rate, trailing, padding;
    std::uint64_t slice, lead_in, lead_out;
  };
  // A packet is 1,024 samples at 48 kHz, so 940.8 at 44.1 kHz, and lengths must be whole in both.
  // At 44.1 kHz the slice is 1,500 packets (1,411,200 / 940.8), the lead-in 35 and the lead-out
  // 15. At 192 kHz a packet spans 4,096 source samples and the slice is 375 packets. The last
  // row's trailing and padding values raise the lead-in from 35 to 40 packets.
  const Case cases[] = {
      {8'000, 0, 0, 256'000, 6'144, 2'048},         {16'000, 0, 0, 512'000, 12'288, 4'096},
      {44'100, 0, 0, 1'411'200, 32'928, 14'112},    {48'000, 0, 0, 1'536'000, 35'840, 11'264},
      {96'000, 0, 0, 1'536'000, 71'680, 22'528},    {192'000, 0, 0, 1'536'000, 143'360, 45'056},
      {44'100, 960, 64, 1'411'200, 37'632, 14'112},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rate);
    auto geometry = SourceGeometry::create(c.rate, 2'112, c.trailing, c.padding);
    ASSERT_TRUE(geometry);
    EXPECT_EQ(*geometry, (SourceGeometry{c.slice, c.lead_in, c.lead_out, c.rate}));
  }
  // One step outside each limit: the rate below and above its range, then a delay one over 48,000.
  for (auto [rate, delay] : {std::pair{7'999u, 0u}, {192'001u, 0u}, {48'000u, 48'001u}}) {
    auto refused = SourceGeometry::create(rate, delay, 0, 0);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kPrepareAudioFailed);
  }
  // 48,000 itself is still allowed for delay, trailing and padding.
  EXPECT_TRUE(SourceGeometry::create(48'000, 48'000, 48'000, 48'000));

  using Range = std::pair<std::uint64_t, std::uint64_t>;
  // The pair is the first packet kept and the one after the last: 35,840 / 1,024 = 35 lead-in
  // packets are dropped and 1,536,000 / 1,024 = 1,500 are kept, ending at 1,535.
  EXPECT_EQ(retained_packets(35'840, 1'536'000, 2'112, false), Range(35, 1'535));
  EXPECT_EQ(retained_packets(0, 1'536'000, 2'112, false), Range(0, 1'500));
  // With true the tail also has to carry the delay and is rounded up: (1,000 + 2,112) / 1,024
  // gives 4 packets, 35 to 39.
  EXPECT_EQ(retained_packets(35'840, 1'000, 2'112, true), Range(35, 39));
  // A lead-in one sample off a packet boundary has no whole packet to start from.
  EXPECT_FALSE(retained_packets(35'841, 1'536'000, 2'112, false));
  // Without the final flag a body of 1,000 samples is refused, because it doesn't end on a packet
  // boundary.
  EXPECT_FALSE(retained_packets(0, 1'000, 2'112, false));
}

TEST(CaptureEncoder, ConvertsSamplesToSixteenBits) {
  // Covers both ends of the range, a value to clamp (2.0), a plain one and NaN, which has to
  // become silence.
  const float samples[] = {1.0F, -1.0F, 2.0F, 0.5F, std::nanf("")};
  auto bytes = pcm16_payload(samples);
  // Rebuilds sample i from its low byte first, then the high one; the cast turns 0x8000 into
  // -32,768.
  auto at = [&](std::size_t i) {
    return static_cast<std::int16_t>(std::to_integer<std::uint16_t>(bytes[2 * i]) |
                                     (std::to_integer<std::uint16_t>(bytes[2 * i + 1]) << 8));
  };
  EXPECT_EQ(at(0), 32'767);
  EXPECT_EQ(at(1), -32'768);
  EXPECT_EQ(at(2), 32'767);
  EXPECT_EQ(at(3), 16'384);
  EXPECT_EQ(at(4), 0);
}

// `from` is the position of the first sample in the whole source, so blocks made one after another
// continue the same wave without a phase jump.
std::vector<float> tone(std::uint32_t rate, std::size_t count, std::uint64_t from = 0) {
  std::vector<float> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(from + i) / rate;
    out[i] = static_cast<float>(0.4 * std::sin(2 * std::numbers::pi * 1'000 * t));
  }
  return out;
}

// The default token has no stop source and can't be cancelled. A new shared flag is made on each
// call, so encoders from separate calls don't affect each other through it.
CaptureEncoder::Config config(std::uint32_t rate, std::stop_token cancel = {}) {
  return CaptureEncoder::Config{cancel, false,        nullptr, std::make_shared<std::atomic<bool>>(false),
                                rate,   real_worker()};
}

// Decodes an ADTS file with FFmpeg, calling `each` with blocks of 48 kHz float samples.
std::uint64_t decode(const std::filesystem::path& file, const std::function<void(std::span<const float>)>& each) {
  // Raw mono floats go to stdout with no header, so what is read is samples alone; error text is
  // dropped.
  const std::string command =
      "ffmpeg -v error -f aac -i '" + file.string() + "' -f f32le -ac 1 -ar 48000 - 2>/dev/null";
  FILE* pipe = ::popen(command.c_str(), "r");
  std::vector<float> block(1 << 16);
  std::uint64_t total = 0;
  for (;;) {
    // Counts whole floats. fread waits until the block is full or the pipe ends, so only the last
    // block is shorter.
    const std::size_t n = std::fread(block.data(), sizeof(float), block.size(), pipe);
    if (n == 0) break;
    each(std::span<const float>(block.data(), n));
    total += n;
  }
  ::pclose(pipe);
  // The total includes the encoder's priming and the padding of the last packet, which callers
  // have to allow for.
  return total;
}

// Collects encoded bytes in a file. The sink captures `this`, so the object must stay in place and
// outlive each sink taken from it.
struct FileSink {
  explicit FileSink(const std::filesystem::path& path) : out(path, std::ios::binary) {}
  AacSink sink() {
    return [this](std::span<const std::byte> bytes) -> Status {
      out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
      written += bytes.size();
      return {};
    };
  }
  std::ofstream out;
  std::uint64_t written = 0;
};

TEST(CaptureEncoder, EncodesOneStreamThatDecodesToTheSourceLength) {
  // The two rates just outside 8,000 to 192,000 are refused at configuration, before audio is
  // accepted.
  for (std::uint32_t rate : {7'999u, 192'001u}) {
    auto refused = CaptureEncoder::configured(config(rate));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), kPrepareAudioFailed);
  }
  auto encoder = CaptureEncoder::configured(config(48'000));
  ASSERT_TRUE(encoder) << encoder.error().message();
  auto& e = **encoder;
  EXPECT_GT(e.delay_frames(), 0u);
  EXPECT_FALSE(e.start_next_stream());  // the first stream is still open

  const auto dir = fresh_dir("encoder");
  FileSink file(dir / "one.aac");
  const auto source = tone(48'000, 1'000'000);
  ASSERT_TRUE(e.push(source, file.sink()));
  // Whole chunks are handed on during the push: three fit into 1,000,000 samples, and the rest
  // stays pending until finish().
  EXPECT_EQ(e.pending_samples(), 1'000'000u - 3 * kEncodeChunkSamples);
  auto frames = e.finish(file.sink());
  ASSERT_TRUE(frames) << frames.error().message();
  // finish() reports source samples, without priming or padding.
  EXPECT_EQ(*frames, 1'000'000u);
  // Closing flushes the stream; without it FFmpeg could read a file that lacks its last packets.
  file.out.close();
  const std::uint64_t decoded = decode(dir / "one.aac", [](auto) {});
  // Priming plus source, rounded up to whole packets. With a delay of 2,112, for example,
  // 1,002,112 samples take 979 packets, or 1,002,496 samples.
  EXPECT_EQ(decoded, (1'000'000 + e.delay_frames() + 1'023) / 1'024 * 1'024);

  // A second stream on the same child; an empty one is refused by the worker.
  ASSERT_TRUE(e.start_next_stream());
  auto empty = e.finish(file.sink());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().code(), WorkspaceErrorCode::Validation);
  std::filesystem::remove_all(dir);
}

TEST(CaptureEncoder, CancellingTheImportEndsAWaitAndTooLongIsRefused) {
  std::stop_source import;
  auto encoder = CaptureEncoder::configured(config(8'000, import.get_token()));
  ASSERT_TRUE(encoder) << encoder.error().message();
  // Refused before a sample is read: untouched zero pages stand in for the audio.
  const std::size_t too_many = 8'000 * 9'000 + 1;
  // Maps about 288 MB of address space, which costs little memory while the pages stay unread. The
  // count is one sample over 9,000 seconds at 8 kHz.
  void* pages =
      ::mmap(nullptr, too_many * sizeof(float), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(pages, MAP_FAILED);
  auto too_long =
      (*encoder)->push(std::span(static_cast<const float*>(pages), too_many), [](auto) -> Status { return {}; });
  ::munmap(pages, too_many * sizeof(float));
  std::vector<float> silence(kEncodeChunkSamples, 0.0F);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().code(), WorkspaceErrorCode::AudioTooLong);

  // The refusal above left the encoder usable. This chunk gives acknowledge() something
  // outstanding when the stop request arrives.
  ASSERT_TRUE((*encoder)->push(silence, [](auto) -> Status { return {}; }));
  import.request_stop();
  // The stop was requested before this call, so the result has to be the cancellation sentence and
  // not a worker failure.
  auto cancelled = (*encoder)->acknowledge([](auto) -> Status { return {}; });
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message(), kImportCancelled);
}

// 40 minutes at 48 kHz (75 slice joints) through eight workers: the joined stream decodes to
// priming plus the source rounded up to a packet, and the audio around every joint matches the
// source. The longest import's bound is checked on its own above.
TEST(ParallelEncoder, ALongSourceJoinsWithoutAGap) {
  constexpr std::uint32_t kRate = 48'000;
  // 115,200,000 samples, which is 75 slices of 1,536,000.
  constexpr std::uint64_t kTotal = std::uint64_t{kRate} * 2'400;
  auto control = ImportControl::create(8, false);
  // Atomic because the callback may run on a thread of the encoder.
  std::atomic<int> activity_on{0};
  auto encoder = ParallelEncoder::create(ParallelEncoder::Config{
      control, {}, false, [](bool) {}, [&](bool on) { activity_on += on ? 1 : 0; }, kRate, real_worker()});
  ASSERT_TRUE(encoder) << encoder.error().message();
  auto& e = **encoder;
  EXPECT_EQ(e.workers(), 8u);
  const std::uint32_t delay = e.delay_frames();

  const auto dir = fresh_dir("parallel");
  FileSink file(dir / "long.aac");
  // Ten seconds a block. A slice holds 3.2 blocks, so slice borders also fall inside a push and
  // not just between two.
  constexpr std::size_t kBlock = 480'000;
  for (std::uint64_t at = 0; at < kTotal; at += kBlock) {
    // Starts the tone at `at`; restarting it at zero would test the wrong source positions against
    // the expected wave.
    const auto block = tone(kRate, static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, kTotal - at)), at);
    ASSERT_TRUE(e.push(block, file.sink()));
  }
  auto frames = e.finish(file.sink());
  ASSERT_TRUE(frames) << frames.error().message();
  EXPECT_EQ(*frames, kTotal);
  EXPECT_GT(activity_on.load(), 0);
  file.out.close();

  // Compare the decoded stream, shifted by the priming, with the source near every joint.
  const std::uint64_t slice = e.geometry().slice_samples;
  double worst_joint_rms = 0;
  double sum = 0;
  std::uint64_t count = 0;
  std::uint64_t position = 0;
  // Source position of the joint being examined; it moves on by one slice when its window closes.
  std::uint64_t next_joint = slice;
  const std::uint64_t decoded = decode(dir / "long.aac", [&](std::span<const float> block) {
    for (float value : block) {
      const std::uint64_t at = position++;
      // Priming samples come before the source's first sample and have no counterpart to compare
      // with.
      if (at < delay) continue;
      const std::uint64_t source_at = at - delay;
      // The window reaches 4,096 samples to either side. For the first joint, at 1,536,000, it
      // runs from 1,531,904 up to but not including 1,540,096.
      if (source_at + 4'096 < next_joint) continue;
      // The first sample past the window folds its error into the worst value and resets the sums,
      // so one bad joint isn't averaged away by good ones.
      if (source_at >= next_joint + 4'096) {
        worst_joint_rms = std::max(worst_joint_rms, std::sqrt(sum / std::max<std::uint64_t>(count, 1)));
        sum = 0;
        count = 0;
        next_joint += slice;
        continue;
      }
      // The same formula as tone(), at the source position, so a correct stream differs only by
      // coding loss.
      const double expected = 0.4 * std::sin(2 * std::numbers::pi * 1'000 * static_cast<double>(source_at) / kRate);
      sum += (value - expected) * (value - expected);
      ++count;
    }
  });
  EXPECT_EQ(decoded, (kTotal + delay + 1'023) / 1'024 * 1'024);
  EXPECT_GE(next_joint, kTotal - slice);  // every joint was checked
  // A lost or repeated packet shifts a 1 kHz tone by a third of a cycle (error ~0.3).
  EXPECT_LT(worst_joint_rms, 0.05);
  std::filesystem::remove_all(dir);
}

// Workers are started but receive no samples, so finish() has no stream to join and must report an
// error instead of an empty file.
TEST(ParallelEncoder, FinishWithoutAudioFails) {
  auto control = ImportControl::create(2, false);
  auto encoder = ParallelEncoder::create(
      ParallelEncoder::Config{control, {}, false, [](bool) {}, [](bool) {}, 44'100, real_worker()});
  ASSERT_TRUE(encoder) << encoder.error().message();
  auto finished = (*encoder)->finish([](auto) -> Status { return {}; });
  ASSERT_FALSE(finished);
  EXPECT_EQ(finished.error().message(), kPrepareAudioFailed);
}

}  // namespace
}  // namespace talvorin::ondevice::encoders
