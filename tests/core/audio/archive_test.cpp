// The archive buffer's chunking, digest and limits, and the ADTS seek index.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <cstdio>

#include "core/audio/adts_stream.hpp"
#include "core/audio/archive_buffer.hpp"
#include "core/audio/seek_index.hpp"

namespace talvorin::core::audio {
namespace {

using talvorin::testing::adts_frame;
using talvorin::testing::synthetic_adts;

// Feeds synthetic ADTS streams to the archive buffer and the seek index builder and compares the
// results with values worked out independently: a SHA-256 over the whole stream, the joined
// chunks, and frame offsets read from the headers. Store stands at the receiving end of the buffer
// and can be told to refuse chunks, which exercises the retry path. The index tests then cover
// split input, cut-off streams, unsupported headers and malformed stored indexes.
std::string sha256_hex(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(bytes.data(), bytes.size(), digest);
  std::string out;
  // Two hex digits and the terminating null.
  char hex[3];
  for (unsigned char b : digest) {
    std::snprintf(hex, sizeof hex, "%02x", b);
    out += hex;
  }
  return out;
}

// Decodes the index as little-endian 32-bit values: bytes 2C 01 00 00 give 300. One to three bytes
// left at the end are ignored.
std::vector<std::uint32_t> offsets_of(const std::vector<std::uint8_t>& index) {
  std::vector<std::uint32_t> out;
  for (std::size_t i = 0; i + 3 < index.size(); i += 4) {
    // The top byte is widened to unsigned first, since as an int a value of 0x80 or more would be
    // shifted into the sign bit.
    out.push_back(index[i] | (index[i + 1] << 8) | (index[i + 2] << 16) |
                  (static_cast<std::uint32_t>(index[i + 3]) << 24));
  }
  return out;
}

struct Store {
  std::vector<std::pair<std::uint64_t, std::vector<std::uint8_t>>> calls;
  bool failing = false;
  // The returned callback captures this, so the Store must stay in place for as long as the
  // callback is used.
  archive::ChunkCallback callback() {
    return [this](std::uint64_t index, std::span<const std::uint8_t> bytes) -> Status {
      // Refuses before recording, so calls holds accepted chunks only.
      if (failing) return std::unexpected(WorkspaceError::vault_locked("The workspace is locked."));
      calls.emplace_back(index, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
      return {};
    };
  }
};

TEST(ArchiveBuffer, ChunksAreDeliveredOnceAcceptedAndRetriedAtTheSameIndex) {
  const auto stream = synthetic_adts(1200);  // about 3 chunks
  archive::ArchiveBuffer buffer;
  Store store;
  // The first chunk fills while the store is failing: it stays pending with everything after it.
  store.failing = true;
  auto first = buffer.append(std::span(stream).first(70000), store.callback());
  // The append reports the store's error but has already taken the bytes. The caller must go on
  // from byte 70,000 and not send the first part again, or the stream would hold it twice.
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(buffer.chunk_index(), 0u);
  EXPECT_EQ(buffer.pending_bytes(), 70000u);
  store.failing = false;
  auto rest = buffer.append(std::span(stream).subspan(70000), store.callback());
  ASSERT_TRUE(rest.has_value());
  EXPECT_TRUE(*rest);
  ASSERT_TRUE(buffer.flush(store.callback()).has_value());
  // Full chunks in index order, then the unfinished one, which stays pending.
  std::vector<std::uint8_t> joined;
  for (std::size_t i = 0; i < store.calls.size(); ++i) {
    // The refused chunk comes back under index 0, so the sequence has neither a gap nor a repeat.
    EXPECT_EQ(store.calls[i].first, i);
    joined.insert(joined.end(), store.calls[i].second.begin(), store.calls[i].second.end());
  }
  EXPECT_EQ(joined, stream);
  // Flushing hands out the unfinished chunk without consuming it, so the remainder still counts as
  // pending.
  EXPECT_EQ(buffer.pending_bytes(), stream.size() % archive::kChunkSize);

  const auto metadata = buffer.metadata();
  ASSERT_TRUE(metadata.has_value());
  EXPECT_EQ(metadata->sha256, sha256_hex(stream));
  EXPECT_EQ(metadata->byte_count, stream.size());
  // Counts audio samples, not ADTS frames: an AAC-LC frame carries 1,024, so 1,200 frames give
  // 1,228,800.
  EXPECT_EQ(metadata->frame_count, 1200u * 1024u);
  EXPECT_EQ(offsets_of(metadata->seek_index).size(), 19u);  // frames 0, 64, ..., 1152
  // The digest is taken on a copy: asking again gives the same.
  EXPECT_EQ(buffer.metadata()->sha256, metadata->sha256);
}

TEST(ArchiveBuffer, StreamLimitIsOneHundredMebibytes) {
  archive::ArchiveBuffer buffer;
  Store store;
  const std::vector<std::uint8_t> block(archive::kMaxStreamBytes / 4, 0);
  auto drop = [](std::uint64_t, std::span<const std::uint8_t>) -> Status { return {}; };
  // Four quarters land exactly on the limit, which is still accepted; one more byte is not.
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(buffer.append(block, drop).has_value());
  EXPECT_EQ(buffer.byte_count(), archive::kMaxStreamBytes);
  const std::uint8_t one = 0;
  auto refused = buffer.append(std::span(&one, 1), drop);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::AudioTooLong);
  EXPECT_EQ(refused.error().message(), "Choose a recording shorter than 2.5 hours.");
  // A refused append leaves the count as it was.
  EXPECT_EQ(buffer.byte_count(), archive::kMaxStreamBytes);
  // Not ADTS: the index switched itself off and the metadata is refused.
  EXPECT_EQ(buffer.metadata().error().code(), WorkspaceErrorCode::AudioUnreadable);
}

TEST(SeekIndex, FramesSplitAcrossPushesAreIndexedEverySixtyFourFrames) {
  const auto stream = synthetic_adts(200, 3);
  index::SeekIndexBuilder whole;
  ASSERT_TRUE(whole.push(stream).has_value());
  index::SeekIndexBuilder pieces;
  // Five bytes are fewer than the seven of a header, so each header is split over at least two
  // pushes.
  for (std::size_t at = 0; at < stream.size(); at += 5) {
    ASSERT_TRUE(pieces.push(std::span(stream).subspan(at, std::min<std::size_t>(5, stream.size() - at))).has_value());
  }
  ASSERT_TRUE(whole.finish().has_value());
  EXPECT_EQ(whole.finish().value(), pieces.finish().value());
  const auto offsets = offsets_of(whole.finish().value());
  // 200 frames have index points at 0, 64, 128 and 192.
  ASSERT_EQ(offsets.size(), 4u);
  EXPECT_EQ(offsets[0], 0u);
  // Walk the stream to the 64th frame.
  std::size_t at = 0;
  // The 13-bit frame length is spread over three header bytes. For 170 bytes they hold 0, 21 and
  // 2, and 21 * 8 + 2 = 170.
  for (int frame = 0; frame < 64; ++frame)
    at += ((stream[at + 3] & 3) << 11) | (stream[at + 4] << 3) | (stream[at + 5] >> 5);
  EXPECT_EQ(offsets[1], at);
  EXPECT_TRUE(index::validated_offsets(whole.finish().value(), stream.size()).has_value());

  // A cut-off last frame: refused by finish, accepted by the recovery.
  index::SeekIndexBuilder cut;
  ASSERT_TRUE(cut.push(std::span(stream).first(stream.size() - 3)).has_value());
  EXPECT_FALSE(cut.finish().has_value());
  // Only frame 199 is lost, and the last index point is frame 192, so both indexes match.
  EXPECT_EQ(cut.finish_recovered().value(), whole.finish().value());
  EXPECT_FALSE(index::SeekIndexBuilder().finish_recovered().has_value());
}

TEST(SeekIndex, HeadersOtherThanMonoAacLc48kAreRefused) {
  struct Case {
    const char* name;
    int byte;
    std::uint8_t value;
  };
  // Each case overwrites one byte of a valid 40-byte frame. In byte 2, for example, 0x4C carries
  // sampling index 3 (48 kHz) and 0x50 carries index 4 (44.1 kHz).
  const Case cases[] = {
      {"no sync word", 0, 0xFE}, {"CRC present", 1, 0xF0},    {"HE-AAC profile", 2, 0x0C}, {"44.1 kHz", 2, 0x50},
      {"stereo", 3, 0x80},       {"two raw blocks", 6, 0xFD}, {"length below 8", 4, 0x00},
  };
  for (const auto& c : cases) {
    auto frame = adts_frame(40);
    frame[c.byte] = c.value;
    // The top three bits of byte 5 are the low bits of the length; with byte 4 at zero the header
    // now declares 0 bytes.
    if (c.byte == 4) frame[5] = 0x1F;
    index::SeekIndexBuilder builder;
    auto pushed = builder.push(frame);
    ASSERT_FALSE(pushed.has_value()) << c.name;
    EXPECT_EQ(pushed.error().message(), "This file couldn't be read as audio.") << c.name;
  }
  // Eight is the shortest length accepted: the seven header bytes and one of payload.
  EXPECT_TRUE(index::SeekIndexBuilder().push(adts_frame(8)).has_value());
}

TEST(SeekIndex, StoredOffsetsAreValidated) {
  auto le = [](std::initializer_list<std::uint32_t> values) {
    std::vector<std::uint8_t> out;
    for (auto v : values)
      for (int s = 0; s < 32; s += 8) out.push_back(static_cast<std::uint8_t>(v >> s));
    return out;
  };
  // Valid offsets start at 0, rise strictly and stay below the stream length, so 200 fits in 201
  // bytes but not in 200.
  EXPECT_TRUE(index::validated_offsets(le({0, 100, 200}), 201).has_value());
  EXPECT_FALSE(index::validated_offsets({}, 10).has_value());
  EXPECT_FALSE(index::validated_offsets(le({1, 100}), 201).has_value());
  EXPECT_FALSE(index::validated_offsets(le({0, 100, 100}), 201).has_value());
  EXPECT_FALSE(index::validated_offsets(le({0, 200}), 200).has_value());
  // Five bytes are not a whole number of four-byte entries.
  EXPECT_FALSE(index::validated_offsets(std::vector<std::uint8_t>{0, 0, 0, 0, 1}, 10).has_value());
  EXPECT_FALSE(index::validated_offsets(std::vector<std::uint8_t>(32772, 0), 10).has_value());
}

}  // namespace
}  // namespace talvorin::core::audio
