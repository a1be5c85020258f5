// Stored media read back on a real vault: the chunked reader, the offset window, the media
// object record and a session's playback description.
#include <cmath>
#include <limits>
#include <random>

#include "recording_fixture.hpp"
#include "vault/recording/media.hpp"

namespace talvorin::vault::testing {
namespace {

namespace vm = recording::media;

// Stores audio rows directly with SQL and checks what the reading side makes of them, both intact
// and damaged. Each stored byte is computed from its position, so a test can tell from one value
// whether a read came from the right place. The reader tests build their data with store, while
// the playback test needs no chunks and sets the frame count, peaks and status through playable.
// Both helpers act on the media object of the latest session.
class MediaTest : public RecordingTest {
 protected:
  // A media object of `length` bytes: byte i is (i * 7) mod 251; chunk `short_chunk` cut short.
  std::string store(std::uint64_t length, int short_chunk = -1) {
    start_session("Audio ready");
    // The last chunk takes what remains: 70536 bytes become chunks of 65536 and 5000. A length of
    // 0 stores none.
    for (std::uint64_t index = 0; index * 65536 < length; ++index) {
      std::uint64_t size = std::min<std::uint64_t>(65536, length - index * 65536);
      // Only the chosen chunk shrinks. The byte length set below still counts it as full, and that
      // disagreement is what the corruption test needs.
      if (static_cast<int>(index) == short_chunk) size = 100;
      std::string hex;
      for (std::uint64_t i = 0; i < size; ++i) {
        char two[3];
        // The pattern does not repeat in step with the chunks: byte 0 is 0, while byte 65536, the
        // first of chunk 1, is 175. A read from the wrong chunk therefore shows up in the value.
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned>(((index * 65536 + i) * 7) % 251));
        hex += two;
      }
      EXPECT_TRUE(exec("INSERT INTO media_chunks(media_id,chunk_index,data) VALUES ('" + media_ + "'," +
                       std::to_string(index) + ",X'" + hex + "')")
                      .has_value());
    }
    EXPECT_TRUE(exec("UPDATE media_objects SET byte_len = " + std::to_string(length) + " WHERE id = '" + media_ + "'")
                    .has_value());
    return media_;
  }
  static std::uint8_t expected(std::uint64_t position) { return static_cast<std::uint8_t>((position * 7) % 251); }
  // Makes the session playable with the given peaks blob (hex).
  void playable(const std::string& session, const std::string& peaks_hex) {
    ASSERT_TRUE(exec("UPDATE media_objects SET pcm_frames = 48000, peaks = X'" + peaks_hex + "' WHERE id = '" + media_ +
                     "'; UPDATE sessions SET status = 'Audio ready' WHERE id = '" + session + "'")
                    .has_value());
  }
  static std::string peaks_hex(std::size_t count, float value) {
    std::vector<float> peaks(count, 0.5f);
    // One value in the middle differs, at index 50 of 100, and the rest are a valid 0.5. A refusal
    // thus comes from that single value or from the count.
    if (count > 0) peaks[count / 2] = value;
    std::string hex;
    for (auto b : vm::encode_peaks(peaks)) {
      char two[3];
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    return hex;
  }
};

TEST_F(MediaTest, ReadsNeverCrossAChunkBoundary) {
  const auto id = store(65536 + 5000);
  auto reader = vm::open_media_reader(vault_, id).value();
  std::vector<std::uint8_t> buffer(100);
  // Six bytes of chunk 0 remain from here, 65530 to 65535, so a read of 100 returns 6. The next
  // read starts in chunk 1.
  ASSERT_EQ(reader.seek(core::audio::SeekFrom::Start, 65530).value(), 65530u);
  ASSERT_EQ(reader.read(buffer).value(), 6u);
  EXPECT_EQ(buffer[5], expected(65535));
  ASSERT_EQ(reader.read(buffer).value(), 100u);
  EXPECT_EQ(buffer[0], expected(65536));
  EXPECT_EQ(buffer[99], expected(65635));

  // At the end, and beyond it, reads give 0.
  ASSERT_EQ(reader.seek(core::audio::SeekFrom::End, 0).value(), 70536u);
  EXPECT_EQ(reader.read(buffer).value(), 0u);
  // A position past the end is accepted and kept, which the step back by exactly 70546 to 0
  // confirms.
  ASSERT_EQ(reader.seek(core::audio::SeekFrom::End, 10).value(), 70546u);
  EXPECT_EQ(reader.read(buffer).value(), 0u);
  ASSERT_EQ(reader.seek(core::audio::SeekFrom::Current, -70546).value(), 0u);
  auto before = reader.seek(core::audio::SeekFrom::Current, -1);
  ASSERT_FALSE(before.has_value());
  EXPECT_EQ(before.error().message, "Cannot seek before byte 0.");
  // The most negative offset lands far before byte 0 and must give an error like any other such
  // seek.
  EXPECT_FALSE(reader.seek(core::audio::SeekFrom::End, std::numeric_limits<std::int64_t>::min()).has_value());
  // An empty buffer is no error; it reads 0 bytes, even though the position is at the start of the
  // data.
  EXPECT_EQ(reader.read({}).value(), 0u);
  EXPECT_EQ(reader.byte_len(), 70536u);
}

TEST_F(MediaTest, AShortMiddleChunkIsACorruptBoundary) {
  const auto id = store(3 * 65536, 1);
  auto reader = vm::open_media_reader(vault_, id).value();
  std::vector<std::uint8_t> buffer(65536);
  ASSERT_EQ(reader.read(buffer).value(), 65536u);
  ASSERT_EQ(reader.read(buffer).value(), 100u);
  // The position is now 65636, which by the fixed chunk size still belongs to chunk 1 at offset
  // 100, where no bytes are left. The byte length of 196608 is not reached, so returning 0 would
  // pass for the end of the audio.
  auto corrupt = reader.read(buffer);
  ASSERT_FALSE(corrupt.has_value());
  EXPECT_EQ(corrupt.error().kind, core::audio::ReadErrorKind::InvalidData);
  EXPECT_EQ(corrupt.error().message, "Corrupt chunk boundary in encrypted media.");

  // A missing chunk is a store failure carried in the read error.
  ASSERT_TRUE(exec("DELETE FROM media_chunks WHERE chunk_index = 2").has_value());
  // The seek jumps over the damaged chunk and succeeds although the row is gone. The missing data
  // is noticed only by the read.
  ASSERT_TRUE(reader.seek(core::audio::SeekFrom::Start, 2 * 65536).has_value());
  auto missing = reader.read(buffer);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, core::audio::ReadErrorKind::Other);
  ASSERT_TRUE(missing.error().cause.has_value());
  EXPECT_EQ(missing.error().cause->code(), WorkspaceErrorCode::VaultError);
}

TEST_F(MediaTest, OffsetWindow) {
  const auto id = store(1000);
  // An offset equal to the length would leave an empty window and is refused; 999 is the last
  // offset that works, leaving one byte.
  auto at_end = vm::OffsetMediaReader::create(vm::open_media_reader(vault_, id).value(), 1000);
  ASSERT_FALSE(at_end.has_value());
  EXPECT_EQ(at_end.error().code(), WorkspaceErrorCode::AudioUnreadable);
  auto last = vm::OffsetMediaReader::create(vm::open_media_reader(vault_, id).value(), 999).value();
  EXPECT_EQ(last.byte_len(), 1u);
  std::vector<std::uint8_t> buffer(10);
  ASSERT_EQ(last.read(buffer).value(), 1u);
  EXPECT_EQ(buffer[0], expected(999));
  EXPECT_EQ(last.read(buffer).value(), 0u);

  auto window = vm::OffsetMediaReader::create(vm::open_media_reader(vault_, id).value(), 500).value();
  // The window covers bytes 500 to 999 and counts from its own start, so 490 in the window is byte
  // 990 of the object.
  ASSERT_EQ(window.seek(core::audio::SeekFrom::End, -10).value(), 490u);
  ASSERT_EQ(window.read(buffer).value(), 10u);
  EXPECT_EQ(buffer[0], expected(990));
  // One before the window is byte 499, which exists in the object, so the window has to refuse the
  // seek itself.
  auto negative = window.seek(core::audio::SeekFrom::Start, -1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().message, "Invalid audio offset.");
}

TEST_F(MediaTest, MediaObjectRecord) {
  const auto id = store(10);
  auto object = vm::get_media_object(*vault_, id);
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->byte_len, 10u);
  EXPECT_EQ(object->chunk_size, 65536u);
  EXPECT_EQ(object->sample_rate, 48000u);
  EXPECT_TRUE(object->seek_index.empty());

  auto missing = vm::get_media_object(*vault_, "no-such-media");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code(), WorkspaceErrorCode::NotFound);
  EXPECT_EQ(missing.error().message(), "Session audio could not be found.");
  // Each change is made alone and undone at the end of the pass; otherwise the second case could
  // be refused because of the first.
  for (const char* change : {"chunk_size = 0", "byte_len = -1"}) {
    ASSERT_TRUE(exec(std::string("UPDATE media_objects SET ") + change + " WHERE id = '" + id + "'").has_value());
    auto invalid = vm::get_media_object(*vault_, id);
    ASSERT_FALSE(invalid.has_value()) << change;
    EXPECT_EQ(invalid.error().message(), "Stored audio metadata is invalid.") << change;
    ASSERT_TRUE(exec("UPDATE media_objects SET chunk_size = 65536, byte_len = 10 WHERE id = '" + id + "'").has_value());
  }
  // Setting the deletion time hides the object although its row is still there, with the same
  // error code as for an unknown id.
  ASSERT_TRUE(exec("UPDATE media_objects SET deleted_at = 't' WHERE id = '" + id + "'").has_value());
  EXPECT_EQ(vm::get_media_object(*vault_, id).error().code(), WorkspaceErrorCode::NotFound);
}

TEST_F(MediaTest, PlaybackNeedsAFinishedSessionWithSoundPeaks) {
  const auto session = start_session("Recording");
  // The session is still recording, so it is refused for its status before any peaks have been
  // stored.
  auto recording = vm::playback_media(*vault_, session);
  ASSERT_FALSE(recording.has_value());
  EXPECT_EQ(recording.error().code(), WorkspaceErrorCode::VaultError);
  EXPECT_FALSE(vault_->with_connection([&](Connection& db) { return vm::has_playback_media(db, session); }).value());

  struct Case {
    const char* name;
    std::string peaks;
    bool playable;
  };
  // Each peak takes four bytes, so 99 and 101 peaks give the 396 and 404 of the case names. The
  // value in "above one" is the nearest float greater than 1; the range includes both 0 and 1.
  const Case cases[] = {
      {"396 bytes", peaks_hex(99, 0.5f), false},
      {"404 bytes", peaks_hex(101, 0.5f), false},
      {"above one", peaks_hex(100, 1.0000001f), false},
      {"not a number", peaks_hex(100, std::nanf("")), false},
      {"negative", peaks_hex(100, -0.5f), false},
      {"zero", peaks_hex(100, 0.0f), true},
      {"one", peaks_hex(100, 1.0f), true},
  };
  for (const auto& c : cases) {
    playable(session, c.peaks);
    auto described = vm::playback_media(*vault_, session);
    // True even in the cases with bad peaks: this check does not report them, and playback_media
    // does.
    EXPECT_TRUE(vault_->with_connection([&](Connection& db) { return vm::has_playback_media(db, session); }).value());
    if (!c.playable) {
      ASSERT_FALSE(described.has_value()) << c.name;
      EXPECT_EQ(described.error().code(), WorkspaceErrorCode::AudioUnreadable) << c.name;
      continue;
    }
    ASSERT_TRUE(described.has_value()) << c.name;
    EXPECT_EQ(described->peaks.size(), 100u);
    EXPECT_EQ(described->media_id, media_);
    EXPECT_EQ(described->pcm_frames, 48000u);
    EXPECT_EQ(described->revision, 1);
  }
  // The peaks of the last case are still stored and valid, so the frame count of 0 alone causes
  // this refusal.
  ASSERT_TRUE(exec("UPDATE media_objects SET pcm_frames = 0 WHERE id = '" + media_ + "'").has_value());
  EXPECT_EQ(vm::playback_media(*vault_, session).error().code(), WorkspaceErrorCode::AudioUnreadable);
  // A malformed session id is told apart from unreadable audio by its own error code.
  EXPECT_EQ(vm::playback_media(*vault_, "not-a-uuid").error().code(), WorkspaceErrorCode::Validation);
}

}  // namespace
}  // namespace talvorin::vault::testing
