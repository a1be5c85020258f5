// The 16 kHz decode of stored audio: it stops at the stored frame count (the encoder's tail
// padding is not audio), hands on whole 65,536-sample blocks and a shorter last one, and gives
// exactly the length the kept input implies.
#include "core/audio/native_pcm.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>

#include "tests/core/audio/adts_stream.hpp"

namespace talvorin::core::audio::playback {
namespace {

class BytesSource final : public MediaSource {
 public:
  explicit BytesSource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::expected<std::size_t, ReadError> read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), bytes_.size() - at_);
    std::memcpy(buffer.data(), bytes_.data() + at_, n);
    at_ += n;
    return n;
  }
  std::expected<std::uint64_t, ReadError> seek(SeekFrom from, std::int64_t offset) override {
    const std::int64_t base = from == SeekFrom::Start ? 0
                              : from == SeekFrom::End ? static_cast<std::int64_t>(bytes_.size())
                                                      : static_cast<std::int64_t>(at_);
    const std::int64_t to = base + offset;
    if (to < 0 || to > static_cast<std::int64_t>(bytes_.size()))
      return std::unexpected(ReadError{ReadErrorKind::InvalidInput, "seek outside", std::nullopt});
    at_ = static_cast<std::size_t>(to);
    return at_;
  }
  bool is_seekable() const override { return true; }
  std::optional<std::uint64_t> byte_len() const override { return bytes_.size(); }

 private:
  std::vector<std::uint8_t> bytes_;
  std::size_t at_ = 0;
};

TEST(NativePcm16kHz, TheStoredFrameCountEndsTheAudioInWholeBlocksOfTheExactLength) {
  // ffmpeg's AAC encoder primes 1,024 frames and pads the last packet.
  constexpr std::uint32_t kPriming = 1'024;
  const auto aac = testing::real_aac(std::filesystem::temp_directory_path() / "talvorin-native-pcm", 10);
  ASSERT_FALSE(aac.empty()) << "ffmpeg could not encode the tone";
  struct Case {
    const char* name;
    std::optional<std::uint64_t> limit;
    std::vector<std::size_t> blocks;
  };
  const Case cases[] = {
      {"the stored 10 s", 480'000, {65'536, 65'536, 28'928}},
      {"a count that is not a multiple of three", 479'999, {65'536, 65'536, 28'928}},
      {"a short count", 1'000, {333}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pcm = NativePcm::open_stored(std::make_unique<BytesSource>(aac), kPriming);
    ASSERT_TRUE(pcm.has_value()) << pcm.error().message();
    std::vector<std::size_t> blocks;
    bool finite = true;
    const auto decoded = pcm->decode_16khz(
        [&](std::span<const float> block) -> Status {
          blocks.push_back(block.size());
          for (const float v : block) finite = finite && std::isfinite(v);
          return {};
        },
        c.limit);
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(blocks, c.blocks);
    EXPECT_TRUE(finite);
  }
  // Without a stored count the padding comes through: more than the 10 s.
  auto pcm = NativePcm::open_stored(std::make_unique<BytesSource>(aac), kPriming);
  ASSERT_TRUE(pcm.has_value());
  std::uint64_t total = 0;
  ASSERT_TRUE(pcm->decode_16khz([&](std::span<const float> block) -> Status {
                   total += block.size();
                   return {};
                 })
                  .has_value());
  EXPECT_GT(total, 160'000u);
}

// A block the caller refuses stops the decode with the caller's error, and no block follows.
TEST(NativePcm16kHz, ARefusedBlockStopsTheDecode) {
  const auto aac = testing::real_aac(std::filesystem::temp_directory_path() / "talvorin-native-pcm", 10);
  ASSERT_FALSE(aac.empty());
  auto pcm = NativePcm::open_stored(std::make_unique<BytesSource>(aac), 1'024);
  ASSERT_TRUE(pcm.has_value());
  int calls = 0;
  const auto stopped = pcm->decode_16khz(
      [&](std::span<const float>) -> Status {
        ++calls;
        return std::unexpected(WorkspaceError::cancelled("Transcription cancelled."));
      },
      480'000);
  ASSERT_FALSE(stopped.has_value());
  EXPECT_EQ(stopped.error().message(), "Transcription cancelled.");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace talvorin::core::audio::playback
