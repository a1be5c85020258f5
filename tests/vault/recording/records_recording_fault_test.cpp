// The recording writer's crash safety on real files: a child process records real AAC through
// the writer and is killed with SIGKILL at many points (by the parent at random moments, or by
// itself just before a chunk is written, between a chunk and its checkpoint's metadata, before
// the session update, and inside the commit). The parent then reopens the vault and checks
// that the stored recording is an intact prefix of what was sent, covering at least everything
// the writer had reported durable, and that it indexes and decodes.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <random>
#include <thread>

#include "core/audio/native_pcm.hpp"
#include "core/audio/seek_index.hpp"
#include "recording_fixture.hpp"
#include "tests/core/audio/adts_stream.hpp"

namespace talvorin::vault::testing {
namespace {

enum class DeathPoint { External, BeforeChunk, BetweenChunkAndCheckpoint, BeforeSessionUpdate, InsideCommit };

const char* name_of(DeathPoint point) {
  switch (point) {
    case DeathPoint::External:
      return "killed by the parent";
    case DeathPoint::BeforeChunk:
      return "before the chunk upsert";
    case DeathPoint::BetweenChunkAndCheckpoint:
      return "between the chunk and its checkpoint";
    case DeathPoint::BeforeSessionUpdate:
      return "before the session update";
    case DeathPoint::InsideCommit:
      return "inside the commit";
  }
  return "";
}

// The fault seam lives here, on the child's own connection: SQL tracing and the commit hook.
struct Seam {
  DeathPoint point;
  int occurrence;
  int seen = 0;
};

int on_statement(unsigned, void* context, void*, void* sql) {
  auto* seam = static_cast<Seam*>(context);
  const char* text = static_cast<const char*>(sql);
  const char* prefix = seam->point == DeathPoint::BeforeChunk                 ? "INSERT INTO media_chunks"
                       : seam->point == DeathPoint::BetweenChunkAndCheckpoint ? "UPDATE media_objects"
                       : seam->point == DeathPoint::BeforeSessionUpdate       ? "UPDATE sessions"
                                                                              : nullptr;
  if (prefix != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0 && ++seam->seen == seam->occurrence) {
    raise(SIGKILL);
  }
  return 0;
}

int on_commit(void* context) {
  auto* seam = static_cast<Seam*>(context);
  if (seam->point == DeathPoint::InsideCommit && ++seam->seen == seam->occurrence) raise(SIGKILL);
  return 0;
}

class RecordingFaultTest : public RecordingTest {
 protected:
  // Runs in the child: records `stream` in pieces, reporting after every call the number of
  // bytes the writer has made durable.
  [[noreturn]] void record_in_child(const std::string& session, const std::vector<std::uint8_t>& stream, Seam seam,
                                    std::uint32_t seed, int report) {
    auto vault = std::make_shared<Vault>(dir_ / "vault",
                                         KeychainKeyProvider::for_application(keychain_, "org.example.talvorin"));
    if (!open_records_vault(*vault, fixed_key(1), test_owner(), anchors_)) _exit(3);
    (void)vault->with_connection([&](Connection& db) -> Status {
      sqlite3_trace_v2(db.handle(), SQLITE_TRACE_STMT, on_statement, &seam);
      sqlite3_commit_hook(db.handle(), on_commit, &seam);
      return {};
    });
    auto writer = recording::RecordingWriter::create(vault, session);
    if (!writer) _exit(4);
    writer->set_encoder_delay_frames(1024);
    std::mt19937 random(seed);
    std::uniform_int_distribution<std::size_t> piece(200, 4000);
    std::size_t at = 0;
    int calls = 0;
    auto tell = [&](std::uint64_t durable) {
      if (write(report, &durable, sizeof durable) != sizeof durable) _exit(5);
    };
    while (at < stream.size()) {
      const std::size_t n = std::min(piece(random), stream.size() - at);
      at += n;
      if (!writer->append(std::span(stream).subspan(at - n, n), at * 3)) _exit(6);
      tell(writer->chunk_index() * 65536);
      if (++calls % 5 == 0) {
        if (!writer->flush()) _exit(7);
        tell(at);
      }
    }
    if (!std::move(*writer).finish()) _exit(8);
    tell(at);
    _exit(0);
  }

  struct Outcome {
    std::uint64_t durable = 0;  // the last count the child reported
    bool killed = false;
  };

  Outcome run_child(const std::string& session, const std::vector<std::uint8_t>& stream, Seam seam,
                    std::uint32_t seed) {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    vault_->close_for_security_boundary();
    const pid_t child = fork();
    if (child == 0) {
      close(fds[0]);
      record_in_child(session, stream, seam, seed, fds[1]);
    }
    close(fds[1]);
    Outcome outcome;
    std::mt19937 random(seed);
    const int kill_after = std::uniform_int_distribution<int>(1, 200)(random);
    int reports = 0;
    std::uint64_t value = 0;
    while (read(fds[0], &value, sizeof value) == sizeof value) {
      outcome.durable = value;
      if (seam.point == DeathPoint::External && ++reports == kill_after) {
        // Let the child run on into its next call for a random moment, then kill it.
        std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 3000)(random)));
        kill(child, SIGKILL);
      }
    }
    close(fds[0]);
    int status = 0;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    outcome.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
    EXPECT_TRUE(outcome.killed || (WIFEXITED(status) && WEXITSTATUS(status) == 0)) << "child status " << status;
    EXPECT_TRUE(open_records_vault(*vault_, fixed_key(1), test_owner(), anchors_).has_value());
    return outcome;
  }

  void expect_recoverable(const std::vector<std::uint8_t>& stream, const Outcome& outcome, const std::string& what) {
    SCOPED_TRACE(what);
    const auto byte_len = static_cast<std::uint64_t>(media_value("byte_len"));
    // Chunks agree with the byte length: contiguous from 0, full but the last.
    const auto chunks = count("SELECT COUNT(*) FROM media_chunks WHERE media_id = '" + media_ + "'").value();
    EXPECT_EQ(static_cast<std::uint64_t>(chunks), (byte_len + 65535) / 65536);
    EXPECT_EQ(count("SELECT COUNT(*) FROM media_chunks WHERE media_id = '" + media_ +
                    "' AND (chunk_index < 0 OR "
                    "chunk_index >= " +
                    std::to_string(chunks) + " OR (chunk_index < " + std::to_string(chunks - 1) +
                    " AND length(data) <> 65536))")
                  .value(),
              0);
    EXPECT_EQ(
        static_cast<std::uint64_t>(
            count("SELECT COALESCE(SUM(length(data)), 0) FROM media_chunks WHERE media_id = '" + media_ + "'").value()),
        byte_len);
    // Nothing reported durable is lost; nothing beyond what was sent is there.
    EXPECT_GE(byte_len, outcome.durable);
    ASSERT_LE(byte_len, stream.size());
    const auto stored = stored_stream();
    ASSERT_EQ(stored.size(), byte_len);
    EXPECT_TRUE(std::equal(stored.begin(), stored.end(), stream.begin())) << "stored bytes differ from the stream";
    EXPECT_EQ(media_value("duration_seconds"), (media_value("pcm_frames") + 47999) / 48000);
    if (byte_len < 2048) return;
    // The recovery path: the index rebuilt from the chunks (a cut-off last frame accepted)
    // and the stored audio decoded.
    core::audio::index::SeekIndexBuilder builder;
    ASSERT_TRUE(builder.push(stored).has_value());
    ASSERT_TRUE(builder.finish_recovered().has_value());
    auto reader = recording::media::open_media_reader(vault_, media_);
    ASSERT_TRUE(reader.has_value());
    auto pcm = core::audio::playback::NativePcm::open_stored(
        std::make_unique<recording::media::VaultMediaReader>(std::move(*reader)), 1024);
    ASSERT_TRUE(pcm.has_value());
    auto overview = pcm->overview();
    ASSERT_TRUE(overview.has_value()) << overview.error().message();
    EXPECT_GE(overview->frames + 3 * 1024, builder.frames() * 1024);
    EXPECT_EQ(overview->sample_rate, 48000u);
  }
};

TEST_F(RecordingFaultTest, AKilledRecordingLosesAtMostWhatFollowedItsLastCheckpoint) {
  const auto stream = talvorin::testing::real_aac(dir_ / "audio", 45);
  ASSERT_GT(stream.size(), 5u * 65536u) << "ffmpeg did not produce the test audio";
  struct Case {
    DeathPoint point;
    int occurrence;
  };
  std::vector<Case> cases;
  for (int occurrence : {1, 2, 5, 11, 23, 40}) {
    for (auto point : {DeathPoint::BeforeChunk, DeathPoint::BetweenChunkAndCheckpoint, DeathPoint::BeforeSessionUpdate,
                       DeathPoint::InsideCommit}) {
      cases.push_back({point, occurrence});
    }
  }
  for (int i = 0; i < 12; ++i) cases.push_back({DeathPoint::External, 0});

  std::uint32_t seed = 11;
  for (const auto& c : cases) {
    const std::string what =
        std::string(name_of(c.point)) + " #" + std::to_string(c.occurrence) + " seed " + std::to_string(seed);
    const auto session = start_session();
    const auto outcome = run_child(session, stream, Seam{c.point, c.occurrence}, seed++);
    if (c.point != DeathPoint::External) {
      EXPECT_TRUE(outcome.killed) << what;
    }
    expect_recoverable(stream, outcome, what);
    // What the workspace open does with a recording left behind.
    ASSERT_TRUE(
        exec("UPDATE sessions SET status = 'Recording interrupted', interrupted = 1 WHERE id = '" + session + "'")
            .has_value());
  }
}

}  // namespace
}  // namespace talvorin::vault::testing
