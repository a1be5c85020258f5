// Audio import sessions on a real vault: chunk batches, publication checks, failure in small
// batches, giving way to recording writes, cancellation and the repair at the next open.
#include <fstream>
#include <thread>

#include "recording_fixture.hpp"
#include "tests/core/audio/adts_stream.hpp"
#include "vault/recording/imports.hpp"

namespace talvorin::vault::testing {
namespace {

namespace vi = recording::imports;

// Drives an upload through appending, publishing, failing and recovery, and checks the rows each
// step leaves behind. SetUp turns the recording session of the base fixture into an uploaded one
// with status "Importing", and takes the identity of a small source file that publishing later
// compares with the file on disk. Chunks are addressed by index, not by byte offset. Once an
// import has been published or has failed, further appends to it are refused.
class ImportsTest : public RecordingTest {
 protected:
  void SetUp() override {
    RecordingTest::SetUp();
    session_ = start_session("Importing");
    ASSERT_TRUE(exec("UPDATE sessions SET capture_mode = 'uploaded' WHERE id = '" + session_ +
                     "'; UPDATE media_objects SET source = 'upload' WHERE id = '" + media_ + "'")
                    .has_value());
    source_.path = dir_ / "chosen.m4a";
    std::ofstream(source_.path) << "audio";
    source_.display_name = "chosen.m4a";
    // The temporary stream above is closed at the end of its own statement, so the text is on disk
    // before the identity is taken. Writing to the file after this point makes the identity stale.
    source_.identity = core::audio::probe::identify(source_.path).value();
  }
  // The first argument is a chunk index, and the fill byte lets a test tell rewritten data from
  // the original. The empty stop token can never ask for a stop.
  Status append(std::uint64_t first, std::size_t size, std::uint8_t fill = 1) {
    const std::vector<std::uint8_t> bytes(size, fill);
    return vi::append_import_chunks(*vault_, session_, media_, first, bytes, {});
  }
  std::int64_t chunks() { return count("SELECT COUNT(*) FROM media_chunks WHERE media_id = '" + media_ + "'").value(); }
  // Does not filter by media object, which works because each test here stores chunks for a single
  // one.
  std::int64_t chunk_length(int index) {
    return count("SELECT length(data) FROM media_chunks WHERE chunk_index = " + std::to_string(index)).value_or(-1);
  }
  // A consistent publication for the given byte count; tests then spoil one value at a time. The
  // archive's 50049 frames less the encoder delay of 1024 leave 49025, enough for the 48001 frames
  // of the overview.
  vi::ImportPublication publication(std::uint64_t bytes) {
    vi::ImportPublication p;
    p.session_id = session_;
    p.media_id = media_;
    p.archive.sha256 = std::string(64, 'a');
    p.archive.seek_index = {0, 0, 0, 0};
    p.archive.byte_count = bytes;
    p.archive.frame_count = 48001 + 2048;
    p.overview = {std::vector<float>(100, 0.5f), 48001, 48000};
    p.encoder_delay_frames = 1024;
    return p;
  }
  std::string status() { return text("SELECT status FROM sessions WHERE id = '" + session_ + "'").value(); }

  std::string session_;
  core::audio::probe::ProbedAudio source_;
};

TEST_F(ImportsTest, BatchesAreCutIntoChunks) {
  ASSERT_TRUE(append(8, 262144).has_value());
  EXPECT_EQ(chunks(), 4);
  // SQL joins the two indexes as text, 8 and 11, and the result is read as the number 811. The
  // 262144 bytes are exactly four chunks of 65536, starting at index 8.
  EXPECT_EQ(count("SELECT MIN(chunk_index) || MAX(chunk_index) FROM media_chunks").value(), 811);
  // An empty batch and one a single byte over four full chunks are both refused, and neither
  // leaves a row behind.
  for (std::size_t size : {std::size_t{0}, std::size_t{262145}}) {
    auto refused = append(20, size);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message(), "This file couldn't be read as audio.");
  }
  EXPECT_EQ(chunks(), 4);
  ASSERT_TRUE(exec("DELETE FROM media_chunks").has_value());
  // 100000 bytes split into a full chunk of 65536 and a remainder of 34464.
  ASSERT_TRUE(append(0, 100000).has_value());
  EXPECT_EQ(chunk_length(0), 65536);
  EXPECT_EQ(chunk_length(1), 34464);
  // Writing the same indexes again replaces the rows: the count stays 2 and the data now starts
  // with the new fill byte.
  ASSERT_TRUE(append(0, 100000, 2).has_value());
  EXPECT_EQ(chunks(), 2);
  EXPECT_EQ(count("SELECT hex(substr(data, 1, 1)) = '02' FROM media_chunks WHERE chunk_index = 1").value(), 1);
}

TEST_F(ImportsTest, PublicationVerifiesTheStoredChunks) {
  struct Case {
    const char* name;
    std::vector<std::pair<int, std::size_t>> chunks;
    std::uint64_t bytes;
  };
  // In the first case the sizes add up to the claimed length, so only the gap in the indexes gives
  // it away. In the last, 65636 bytes are stored and 65637 claimed.
  const Case refused[] = {
      {"chunk 2 missing", {{0, 65536}, {1, 65536}, {3, 100}}, 3 * 65536 + 100},
      {"short middle chunk", {{0, 65536}, {1, 65000}, {2, 100}}, 2 * 65536 + 100},
      {"one byte off", {{0, 65536}, {1, 100}}, 65536 + 101},
  };
  for (const auto& c : refused) {
    ASSERT_TRUE(exec("DELETE FROM media_chunks").has_value());
    // Each chunk goes in as its own batch, since a larger batch could be cut short only in its
    // last chunk.
    for (auto [index, size] : c.chunks) ASSERT_TRUE(append(static_cast<std::uint64_t>(index), size).has_value());
    auto published = vi::publish_import(*vault_, source_, publication(c.bytes), {});
    ASSERT_FALSE(published.has_value()) << c.name;
    EXPECT_EQ(published.error().code(), WorkspaceErrorCode::AudioUnreadable) << c.name;
    EXPECT_EQ(status(), "Importing") << c.name;
  }
  ASSERT_TRUE(exec("DELETE FROM media_chunks").has_value());
  ASSERT_TRUE(append(0, 65536 + 100).has_value());
  auto published = vi::publish_import(*vault_, source_, publication(65536 + 100), {});
  ASSERT_TRUE(published.has_value()) << published.error().message();
  EXPECT_EQ(published->status, domain::session::SessionStatusLabel::AudioReady);
  // 48001 frames at 48000 per second are just over one second, and the duration is rounded up to
  // 2.
  EXPECT_EQ(published->duration_seconds, 2u);
  EXPECT_EQ(media_value("byte_len"), 65636);
  // The stored frame count is that of the overview, not the archive's 50049.
  EXPECT_EQ(media_value("pcm_frames"), 48001);
  // The refused attempts left the revision at 1, so the one successful publication brings it to 2.
  EXPECT_EQ(media_value("revision"), 2);
  EXPECT_TRUE(recording::media::playback_media(*vault_, session_).has_value());

  auto late = append(2, 10);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "This audio import is no longer active.");
}

TEST_F(ImportsTest, InconsistentPublicationsAreRefusedBeforeTheConnection) {
  // With the vault closed, an AudioUnreadable answer has to come from a check that needs no
  // connection.
  vault_->close_for_security_boundary();
  auto p = publication(100);
  p.overview.sample_rate = 44100;
  EXPECT_EQ(vi::publish_import(*vault_, source_, p, {}).error().code(), WorkspaceErrorCode::AudioUnreadable);
  p = publication(100);
  // 48001 frames less the delay of 1024 leave 46977, fewer than the 48001 the overview claims.
  p.archive.frame_count = 48001;  // short of the encoder delay
  EXPECT_EQ(vi::publish_import(*vault_, source_, p, {}).error().code(), WorkspaceErrorCode::AudioUnreadable);
  p = publication(100);
  std::ofstream(source_.path, std::ios::app) << "changed";
  auto changed = vi::publish_import(*vault_, source_, p, {});
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().message(), "This file changed after you chose it. Choose it again.");
}

TEST_F(ImportsTest, ImportsGiveWayToRecordingWritesUntilCancelled) {
  // The pending recording write is not ended until after the append has returned, so the wait can
  // finish only through the stop request.
  vault_->begin_recording_write();
  std::stop_source stop;
  // Declared after the stop source, so it is joined before the source it refers to is destroyed.
  std::jthread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    stop.request_stop();
  });
  const auto started = std::chrono::steady_clock::now();
  const std::vector<std::uint8_t> bytes(1000, 1);
  auto waited = vi::append_import_chunks(*vault_, session_, media_, 0, bytes, stop.get_token());
  ASSERT_FALSE(waited.has_value());
  EXPECT_EQ(waited.error().message(), "Audio import cancelled.");
  // A generous upper bound: the stop comes after about 150 ms and must be noticed during the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  EXPECT_EQ(chunks(), 0);
  vault_->end_recording_write();
  ASSERT_TRUE(vi::append_import_chunks(*vault_, session_, media_, 0, bytes, {}).has_value());
  EXPECT_EQ(chunks(), 1);
}

TEST_F(ImportsTest, WithdrawnConsentStopsTheNextPass) {
  ASSERT_TRUE(append(0, 1000).has_value());
  grant(session_, "transcription_and_analysis", "withdrawn");
  auto refused = append(1, 1000);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().code(), WorkspaceErrorCode::VaultError);
  // The refused batch adds nothing, and the chunk stored before the withdrawal stays in place.
  EXPECT_EQ(chunks(), 1);
  EXPECT_TRUE(vault_->ready());
}

TEST_F(ImportsTest, FailureRemovesTheChunksAndMarksTheSession) {
  // Five batches of four chunks, starting at 0, 4, 8, 12 and 16, give the 20 rows checked below.
  for (int first = 0; first < 20; first += 4)
    ASSERT_TRUE(append(static_cast<std::uint64_t>(first), 4 * 65536).has_value());
  EXPECT_EQ(chunks(), 20);
  ASSERT_TRUE(vi::fail_import(*vault_, session_, media_, "The file could not be converted.").has_value());
  EXPECT_EQ(chunks(), 0);
  EXPECT_EQ(status(), "Import failed");
  EXPECT_EQ(text("SELECT failure_reason FROM sessions WHERE id = '" + session_ + "'").value(),
            "The file could not be converted.");
  EXPECT_EQ(media_value("revision"), 2);
  // Failing an import twice is allowed: the second call succeeds, and the revision stays at 2.
  ASSERT_TRUE(vi::fail_import(*vault_, session_, media_, "again").has_value());
  EXPECT_EQ(media_value("revision"), 2);
  EXPECT_EQ(append(0, 10).error().message(), "This audio import is no longer active.");
}

TEST_F(ImportsTest, AnImportRunningAtTheLastCloseIsFailedAtTheNextOpen) {
  ASSERT_TRUE(append(0, 3 * 65536).has_value());
  // Calls the repair directly on the open connection, with the time passed in, instead of closing
  // and reopening the vault.
  ASSERT_TRUE(
      vault_->with_connection([&](Connection& db) { return vi::recover_interrupted(db, "2026-02-02T10:00:00+00:00"); })
          .has_value());
  EXPECT_EQ(status(), "Import failed");
  EXPECT_EQ(count("SELECT interrupted FROM sessions WHERE id = '" + session_ + "'").value(), 1);
  EXPECT_EQ(text("SELECT failure_reason FROM sessions WHERE id = '" + session_ + "'").value(),
            "Audio preparation was interrupted. Choose the file again.");
  EXPECT_EQ(chunks(), 0);
  EXPECT_EQ(media_value("byte_len"), 0);
}

}  // namespace
}  // namespace talvorin::vault::testing
