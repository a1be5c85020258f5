// The recording writer on a real vault: chunk layout, checkpoints, refusals and the finish.
#include <openssl/sha.h>

#include <cstdio>
#include <random>

#include "recording_fixture.hpp"
#include "tests/core/audio/adts_stream.hpp"

namespace talvorin::vault::testing {
namespace {

using recording::RecordingWriter;

// Feeds bytes to a recording writer and compares its own counters with the rows it leaves in the
// media tables. The writer gathers bytes into chunks of 65536: append stores a chunk once it is
// full, flush stores the partial one, and both checkpoint the byte and frame totals. When the
// vault or a consent refuses a write, the bytes stay pending and a later flush stores them. finish
// consumes the writer, stores the tail, and adds the digest and seek index if the stream parsed.
// Seeded random bytes serve wherever the content need not be audio, and the live draft encoding is
// checked apart, with no vault.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed = 1) {
  std::mt19937 random(seed);
  std::vector<std::uint8_t> out(n);
  for (auto& b : out) b = static_cast<std::uint8_t>(random());
  return out;
}

class WriterTest : public RecordingTest {
 protected:
  RecordingWriter writer(const std::string& session) {
    auto made = RecordingWriter::create(vault_, session);
    // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in a
    // function that returns one. The conditional reads the error only when there is one.
    EXPECT_TRUE(made.has_value()) << (made ? "" : made.error().message());
    return std::move(made.value());
  }
  std::int64_t chunk_length(int index) {
    // A chunk that does not exist gives -1, which keeps it apart from a stored chunk of length 0.
    return count("SELECT length(data) FROM media_chunks WHERE media_id = '" + media_ +
                 "' AND chunk_index = " + std::to_string(index))
        .value_or(-1);
  }
};

TEST_F(WriterTest, FlushStoresThePartialChunkAndTheFullChunkReplacesIt) {
  const auto session = start_session();
  auto w = writer(session);
  const auto stream = random_bytes(4 * 65536 + 100);
  // Three full chunks and 10000 bytes over: 196608 + 10000 = 206608. The total is chosen so that
  // both a full and a partial chunk are in play.
  const std::size_t first = 3 * 65536 + 10000;
  // append returns true when it made a checkpoint, which it does here because chunks were filled.
  ASSERT_TRUE(w.append(std::span(stream).first(first), 96000).value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_chunks").value(), 3);
  // Counts stored bytes alone; the 10000 still pending are left out until the flush.
  EXPECT_EQ(media_value("byte_len"), 3 * 65536);

  ASSERT_TRUE(w.flush().has_value());
  EXPECT_EQ(chunk_length(3), 10000);
  EXPECT_EQ(media_value("byte_len"), 206608);
  // The index stays at 3 after the partial chunk is stored, since that chunk can still grow and
  // must be written again in the same place.
  EXPECT_EQ(w.chunk_index(), 3u);

  // 10000 + 55536 is exactly 65536, so this append fills chunk 3 with nothing left over. The
  // longer row takes the place of the partial one, and only then does the index move to 4.
  EXPECT_TRUE(w.append(std::span(stream).subspan(first, 55536), 96001).value());
  EXPECT_EQ(chunk_length(3), 65536);
  EXPECT_EQ(media_value("byte_len"), 262144);
  EXPECT_EQ(w.chunk_index(), 4u);
  EXPECT_EQ(media_value("pcm_frames"), 96001);
  // 96001 frames are one more than two seconds, and durations round up, so both the media row and
  // the session show 3.
  EXPECT_EQ(media_value("duration_seconds"), 3);
  EXPECT_EQ(count("SELECT duration_seconds FROM sessions WHERE id = '" + session + "'").value(), 3);
  // Nothing after the checkpoints is lost from the stored prefix.
  EXPECT_EQ(stored_stream(), std::vector<std::uint8_t>(stream.begin(), stream.begin() + 262144));
}

TEST_F(WriterTest, FrameTotalsAndDurations) {
  EXPECT_EQ(recording::duration_seconds(0), 0u);
  EXPECT_EQ(recording::duration_seconds(48000), 1u);
  EXPECT_EQ(recording::duration_seconds(48001), 2u);

  const auto session = start_session();
  auto w = writer(session);
  const auto bytes = random_bytes(100);
  ASSERT_TRUE(w.append(bytes, 5000).has_value());
  // Frame totals are cumulative, not per call. Repeating the same total is allowed; going below it
  // is not.
  ASSERT_TRUE(w.append(bytes, 5000).has_value());
  auto lower = w.append(bytes, 4999);
  ASSERT_FALSE(lower.has_value());
  EXPECT_EQ(lower.error().code(), WorkspaceErrorCode::AudioUnreadable);
  // The refused append took nothing: 200 bytes are pending, not 300, and the total is still 5000.
  // The check therefore comes before the bytes are buffered.
  EXPECT_EQ(w.pending_bytes(), 200u);
  EXPECT_EQ(w.pcm_frames(), 5000u);
}

TEST_F(WriterTest, EmptyFlushWritesNothing) {
  const auto session = start_session();
  auto w = writer(session);
  ASSERT_TRUE(w.flush().has_value());
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_chunks").value(), 0);
  // An unchanged updated_at shows that the flush did not even touch the media row, beyond storing
  // no chunk.
  EXPECT_EQ(text("SELECT updated_at FROM media_objects WHERE id = '" + media_ + "'").value(), "t");
}

TEST_F(WriterTest, WriterNeedsARecordingSession) {
  for (const char* status : {"Recording interrupted", "Audio ready"}) {
    const auto session = start_session(status);
    auto refused = RecordingWriter::create(vault_, session);
    ASSERT_FALSE(refused.has_value()) << status;
    EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::VaultError);
    // The user sees the general vault message; the session's state is not given as the reason.
    EXPECT_EQ(refused.error().message(), "Talvorin couldn't read or save your data. Try again.");
  }
  EXPECT_FALSE(RecordingWriter::create(vault_, uuid(424242)).has_value());
}

TEST_F(WriterTest, CheckpointAfterInterruptionKeepsTheSessionDuration) {
  const auto session = start_session();
  auto w = writer(session);
  ASSERT_TRUE(w.append(random_bytes(1000), 48000).has_value());
  ASSERT_TRUE(w.flush().has_value());
  // Set directly in SQL while the writer stays open, so its next checkpoint meets a session that
  // is no longer recording.
  ASSERT_TRUE(exec("UPDATE sessions SET status = 'Recording interrupted' WHERE id = '" + session + "'").has_value());
  ASSERT_TRUE(w.append(random_bytes(1000, 2), 480000).has_value());
  ASSERT_TRUE(w.flush().has_value());
  EXPECT_EQ(media_value("byte_len"), 2000);
  // The media row follows the audio to 480000 / 48000 = 10 seconds, while the session keeps the 1
  // second it had when it was interrupted. The late bytes are stored all the same.
  EXPECT_EQ(media_value("duration_seconds"), 10);
  EXPECT_EQ(count("SELECT duration_seconds FROM sessions WHERE id = '" + session + "'").value(), 1);
}

TEST_F(WriterTest, WithdrawnConsentStoresNothingAndKeepsTheChunk) {
  const auto session = start_session();
  auto w = writer(session);
  ASSERT_TRUE(w.append(random_bytes(1000), 100).has_value());
  grant(session, "recording", "withdrawn");
  auto refused = w.flush();
  ASSERT_FALSE(refused.has_value());
  // Missing consent has its own error code, so a caller can tell it from a failing database. The
  // vault stays ready.
  EXPECT_NE(refused.error().code(), WorkspaceErrorCode::VaultError);
  EXPECT_EQ(count("SELECT COUNT(*) FROM media_chunks").value(), 0);
  EXPECT_EQ(media_value("byte_len"), 0);
  // The 1000 bytes wait in the writer. Once consent is back, flush alone stores them, without a
  // second append.
  EXPECT_EQ(w.pending_bytes(), 1000u);
  EXPECT_TRUE(vault_->ready());
  grant(session, "recording", "granted");
  ASSERT_TRUE(w.flush().has_value());
  EXPECT_EQ(media_value("byte_len"), 1000);
}

TEST_F(WriterTest, LockedVaultKeepsTheChunkForTheNextCall) {
  const auto session = start_session();
  auto w = writer(session);
  // 70000 bytes are one full chunk and 4464 over, so append itself has to write and runs into the
  // locked vault.
  const auto stream = random_bytes(70000);
  vault_->close_for_security_boundary();
  auto refused = w.append(stream, 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code(), WorkspaceErrorCode::VaultLocked);
  // Unlike an append refused for its frame total, this one has taken the bytes. Appending them
  // again after the unlock would store them twice.
  EXPECT_EQ(w.chunk_index(), 0u);
  ASSERT_TRUE(open_records_vault(*vault_, fixed_key(1), test_owner(), anchors_).has_value());
  // Stores the waiting full chunk and then the 4464 bytes as chunk 1, which is partial, so the
  // index stops at 1.
  ASSERT_TRUE(w.flush().has_value());
  EXPECT_EQ(w.chunk_index(), 1u);
  EXPECT_EQ(stored_stream(), stream);
}

TEST_F(WriterTest, FinishStoresDigestAndIndexOnly) {
  const auto session = start_session();
  auto w = writer(session);
  w.set_encoder_delay_frames(1024);
  const auto stream = talvorin::testing::synthetic_adts(900);
  // Steps of 3000 do not divide 65536, so pieces straddle the chunk boundary, and the last piece
  // may be shorter.
  for (std::size_t at = 0; at < stream.size(); at += 3000) {
    const auto piece = std::span(stream).subspan(at, std::min<std::size_t>(3000, stream.size() - at));
    // Five frames a byte is an arbitrary rate; what matters is that the total rises with each call
    // and ends at stream.size() * 5, a number the stream itself would not give.
    ASSERT_TRUE(w.append(piece, (at + piece.size()) * 5).has_value());
  }
  ASSERT_TRUE(std::move(w).finish().has_value());
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(stream.data(), stream.size(), digest);
  std::string hex;
  for (unsigned char b : digest) {
    // Two hex digits and the terminating zero.
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  EXPECT_EQ(text("SELECT sha256 FROM media_objects WHERE id = '" + media_ + "'").value(), hex);
  // One 4-byte entry for each 64th frame: 896 / 64 + 1 = 15 entries, so 60 bytes.
  EXPECT_EQ(media_value("length(seek_index)"), 4 * 15);  // frames 0, 64, ..., 896
  EXPECT_EQ(media_value("byte_len"), static_cast<std::int64_t>(stream.size()));
  // The frame total is the capture's, as the last checkpoint stored it, not the stream's count.
  EXPECT_EQ(media_value("pcm_frames"), static_cast<std::int64_t>(stream.size() * 5));
  EXPECT_EQ(media_value("encoder_delay_frames"), 1024);
  EXPECT_EQ(stored_stream(), stream);
}

TEST_F(WriterTest, FinishOfAStreamThatDidNotParseStoresTheChunksButNoDigest) {
  const auto session = start_session();
  auto w = writer(session);
  const auto bytes = random_bytes(80000);
  // append does not judge the content. Bytes that are no audio are accepted and stored, and the
  // refusal waits until finish.
  ASSERT_TRUE(w.append(bytes, 100).has_value());
  auto refused = std::move(w).finish();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "This file couldn't be read as audio.");
  // append stored the first 65536 bytes and the failing finish still stored the other 14464, so
  // the recording is complete even without a digest.
  EXPECT_EQ(stored_stream(), bytes);
  EXPECT_EQ(text("SELECT sha256 FROM media_objects WHERE id = '" + media_ + "'").value(), "");
}

TEST(LiveDraft, EncodingRules) {
  namespace dr = domain::recording;
  const std::string session = "00000000-0000-4000-8000-000000000001";
  EXPECT_FALSE(recording::encode_live_draft(session, std::nullopt));
  dr::LiveTranscript empty;
  empty.session_id = session;
  // A draft without lines counts as no draft, so it cannot take the place of one with words.
  EXPECT_FALSE(recording::encode_live_draft(session, empty));
  dr::LiveTranscript other = empty;
  other.lines.push_back({"l1", 0.0, "hello", true});
  // The id inside the draft has to equal the session it is encoded for.
  EXPECT_FALSE(recording::encode_live_draft("00000000-0000-4000-8000-000000000002", other));
  // Padded to exactly 16 MiB: accepted; one byte more: refused.
  dr::LiveTranscript big = other;
  // The size of the JSON without the 5 letters of "hello". Each 'a' adds one byte, as it needs no
  // escaping, so a text of the limit less this base gives a document of exactly the limit.
  const std::size_t base = big.to_json().dump().size() - 5;
  big.lines[0].text = std::string(recording::kMaxLiveDraftBytes - base, 'a');
  auto exact = recording::encode_live_draft(session, big);
  ASSERT_TRUE(exact.has_value());
  EXPECT_EQ(exact->size(), recording::kMaxLiveDraftBytes);
  big.lines[0].text += "a";
  EXPECT_FALSE(recording::encode_live_draft(session, big));
}

}  // namespace
}  // namespace talvorin::vault::testing
