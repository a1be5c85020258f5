// Two hours of 48 kHz mono AAC at 64 kbit/s written through the recording writer (64 KiB
// chunks, one checkpoint per chunk and per flush) on an encrypted vault, next to the raw
// SQLCipher rate of inserting 64 KiB blobs one transaction each on the same database file,
// in one run. Counters: audio_x (seconds of audio stored per second), chunks/s, bytes/s.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "platform/keychain/keychain_memory.hpp"
#include "vault/open.hpp"
#include "vault/recording/recording.hpp"
#include "vault/row/blob_columns.hpp"
#include "vault/schema.hpp"
#include "vault/opening/schema_creation.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault {
namespace {

namespace fs = std::filesystem;

// Two hours as 7,200 seconds of audio, kept as a double because it feeds both the frame count and
// the audio_x rate.
constexpr double kSeconds = 2 * 3600;
constexpr std::uint64_t kFramesPerSecond = 48000;
// An AAC frame holds 1,024 samples, so this is 46.875 frames a second, and two hours come to
// 337,500 frames.
constexpr double kAdtsFramesPerSecond = 48000.0 / 1024.0;
constexpr std::size_t kPieceFrames = 5;  // about 107 ms of audio per piece from the capture

// ADTS frames of a 64 kbit/s stream: about 171 bytes each, varying as an encoder's do.
const std::vector<std::uint8_t>& two_hours_of_aac() {
  // Built on the first call and then shared by both benchmarks, so they store identical bytes. The
  // seed is fixed, which keeps the input equal from run to run on the same standard library.
  static const std::vector<std::uint8_t> stream = [] {
    std::mt19937 random(5);
    // The mean follows from the bit rate: 64,000 bits are 8,000 bytes a second, and 8,000 / 46.875
    // is about 170.7 bytes a frame.
    std::normal_distribution<double> size(170.7, 25.0);
    std::vector<std::uint8_t> out;
    const auto frames = static_cast<std::size_t>(kSeconds * kAdtsFramesPerSecond);
    out.reserve(frames * 172);
    for (std::size_t i = 0; i < frames; ++i) {
      // The lower clamp leaves room for the 7 header bytes, and the upper one stays far below the
      // 8,191 that the 13-bit length field can hold.
      const auto length = static_cast<std::size_t>(std::clamp(size(random), 40.0, 400.0));
      const std::size_t start = out.size();
      out.resize(start + length);
      // Taken after the resize, which may move the buffer; a pointer from an earlier frame must
      // not be kept.
      std::uint8_t* f = out.data() + start;
      f[0] = 0xFF;
      f[1] = 0xF1;
      f[2] = 0x4C;
      // The 13-bit frame length, header included, is split over three bytes: 2 bits here, 8 in the
      // next and 3 at the top of f[5]. A length of 171 gives 0x40, 0x15 and 0x7F.
      f[3] = static_cast<std::uint8_t>(0x40 | ((length >> 11) & 0x03));
      f[4] = static_cast<std::uint8_t>((length >> 3) & 0xFF);
      f[5] = static_cast<std::uint8_t>(((length & 0x07) << 5) | 0x1F);
      f[6] = 0xFC;
      // The payload is noise and may contain bytes that look like a frame header. The benchmark is
      // not misled, as it steps by the length fields and never searches for a sync word.
      for (std::size_t j = 7; j < length; ++j) f[j] = static_cast<std::uint8_t>(random());
    }
    return out;
  }();
  return stream;
}

const VaultOwner& bench_owner() {
  static const VaultOwner owner = VaultOwner::create("https://id.example.org", "bench").value();
  return owner;
}

VaultKey bench_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x40 + i);
  return VaultKey(bytes);
}

std::string consent_id(int participant, int session) {
  char id[40];
  // The participant must be one digit for the id to keep its 36 characters: consent_id(2, 7) gives
  // 00000000-0000-4000-8002-000000000007. Session ids have 8000 in that group, so they differ from
  // those of participants 1 and 2.
  std::snprintf(id, sizeof id, "00000000-0000-4000-800%d-%012d", participant, session);
  return id;
}

// An open vault in a fresh folder, keyed and in the journal mode the workspace uses.
struct BenchVault {
  fs::path dir;
  std::shared_ptr<Vault> vault;

  BenchVault() {
    // The process id keeps simultaneous runs apart; the removal below clears what an earlier
    // process with the same id may have left.
    dir = fs::temp_directory_path() / ("talvorin-recording-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    vault = std::make_shared<Vault>(
        dir / "vault", KeychainKeyProvider::for_application(std::make_shared<platform::keychain::MemoryKeychain>(),
                                                            "org.example.talvorin"));
    // Held to the end of the constructor, because the open state is stored through this lock's
    // guard further down.
    auto locked = VaultLocks::state(*vault).lock();
    (void)ensure_private_dir(vault->directory());
    auto connection = open_keyed_connection(vault->database_path().string(), bench_key(), kOpenCreate).value();
    (void)apply_batch(*connection, kVacuumBatch);
    (void)apply_batch(*connection, kSessionSettingsBatch);
    (void)vault::opening::initialize(*connection, bench_owner());
    (void)apply_batch(*connection, kJournalSettingsBatch);
    (void)open_state(*connection, vault->vocabulary_cache());
    // Every session started later refers to this one client. The baseline's table lives in the
    // same database, so both benchmarks write under the same key and settings.
    connection->exec(
        "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) VALUES "
        "('2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e01','A','CL-001','','','','','','lilac','t','t');"
        "CREATE TABLE raw_blobs (id INTEGER PRIMARY KEY, data BLOB NOT NULL);");
    *locked.guard = VaultOpen{bench_owner(), audit::AuditRuntime{}, std::move(connection)};
    VaultLocks::set_ready(*vault, true);
  }
  ~BenchVault() {
    // Releases this handle on the vault before its folder is deleted.
    vault.reset();
    fs::remove_all(dir);
  }

  // A session being recorded, with the participants' recording consent.
  std::string start_session(int n) {
    char id[40];
    std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
    const std::string session = id;
    const std::string media = "media-" + std::to_string(n);
    (void)vault->with_write_connection([&](Connection& db) {
      // Any session still recording is first marked as interrupted, so the new one is the only row
      // with that status. The media row starts at length 0 with 65,536-byte chunks, the size the
      // chunk counts below assume.
      return db.exec_or_error(
          "UPDATE sessions SET status = 'Recording interrupted' WHERE status = 'Recording';"
          "INSERT INTO media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,channels,"
          "codec,source,created_at,updated_at) VALUES ('" +
          media +
          "','Session recording',0,65536,'',0,48000,1,"
          "'aac_adts','recording','t','t');"
          "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,status,"
          "source_name,created_at,updated_at) VALUES ('" +
          session + "','2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e01','" + media +
          "','recorded','Follow-up','2026-01-01',0,'Recording','Session recording','t','t');"
          "INSERT INTO consent_records(id,client_id,session_id,participant,participant_key,scope,decision,at) VALUES "
          "('" +
          consent_id(1, n) + "','2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e01','" + session +
          "','{\"kind\":\"therapist\"}','therapist','recording','granted',1),"
          "('" +
          consent_id(2, n) + "','2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e01','" + session +
          "','{\"kind\":\"client\",\"clientId\":\"2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e01\"}',"
          "'client:2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e01','recording','granted',1)");
    });
    return session;
  }
};

BenchVault& bench_vault() {
  // One vault serves every run in the process, so the database keeps growing: the raw inserts go
  // into a file that already holds the recordings made before them.
  static BenchVault vault;
  return vault;
}

// Argument: seconds of audio between flushes (0: only full chunks are committed).
void BM_RecordTwoHours(benchmark::State& state) {
  const auto& stream = two_hours_of_aac();
  auto& bench = bench_vault();
  // Static because the function runs once per argument against the same vault; restarting at 1
  // would repeat ids already inserted.
  static int sessions = 0;
  const auto flush_every = static_cast<double>(state.range(0));
  std::uint64_t chunks = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto session = bench.start_session(++sessions);
    state.ResumeTiming();
    auto writer = recording::RecordingWriter::create(bench.vault, session).value();
    std::size_t at = 0;
    std::size_t frames = 0;
    double next_flush = flush_every;
    while (at < stream.size()) {
      // Whole ADTS frames per piece, as the encoder hands them over.
      std::size_t end = at;
      // Checking only the frame's start is enough: the stream ends exactly on a frame boundary,
      // and a frame has at least 40 bytes, so its header is there to read.
      for (std::size_t i = 0; i < kPieceFrames && end < stream.size(); ++i) {
        // Puts the length back together: 0x40, 0x15 and 0x7F give 0 + 168 + 3 = 171 bytes to the
        // next frame.
        end += ((stream[end + 3] & 3) << 11) | (stream[end + 4] << 3) | (stream[end + 5] >> 5);
        ++frames;
      }
      // The second argument is the running total of samples since the start, not the piece's own:
      // 5,120 after the first piece, 10,240 after the second.
      if (!writer.append(std::span(stream).subspan(at, end - at), frames * 1024)) state.SkipWithError("append failed");
      at = end;
      const double seconds = static_cast<double>(frames) * 1024 / kFramesPerSecond;
      // Time is checked only after a whole piece, so with a 1-second interval the first flush
      // comes at 50 frames, about 1.07 s. Advancing the target by the interval, not from the
      // current time, keeps that overshoot from adding up.
      if (flush_every > 0 && seconds >= next_flush) {
        if (!writer.flush()) state.SkipWithError("flush failed");
        next_flush += flush_every;
      }
    }
    // Finishing consumes the writer and is part of the measured time.
    if (!std::move(writer).finish()) state.SkipWithError("finish failed");
    // Rounds up, so a partly filled last chunk counts as one: 65,537 bytes are 2 chunks. Flushes
    // do not change this number.
    chunks += (stream.size() + 65535) / 65536;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  // A rate counter is divided by the elapsed time: 7,200 s of audio stored in 2 s shows as 3,600.
  state.counters["audio_x"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  state.counters["chunks/s"] = benchmark::Counter(static_cast<double>(chunks), benchmark::Counter::kIsRate);
}
// Wall time is used so that waiting for the disk counts, which CPU time would miss.
BENCHMARK(BM_RecordTwoHours)->Arg(0)->Arg(5)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same number of 64 KiB blobs inserted straight through SQLCipher, one transaction each.
void BM_RawSqlcipherChunkInserts(benchmark::State& state) {
  const auto& stream = two_hours_of_aac();
  auto& bench = bench_vault();
  const std::size_t chunks = (stream.size() + 65535) / 65536;
  for (auto _ : state) {
    auto inserted = bench.vault->with_connection([&](Connection& db) -> Status {
      // Keeps repeated passes from piling up rows; the delete is inside the measured time.
      db.exec("DELETE FROM raw_blobs");
      auto stmt = db.prepare("INSERT INTO raw_blobs(data) VALUES (?1)");
      for (std::size_t i = 0; i < chunks; ++i) {
        db.exec("BEGIN IMMEDIATE");
        // The last blob is cut to what remains of the stream, so the baseline stores exactly the
        // same number of bytes as the recording.
        row::bind_blob(*stmt, 1,
                       std::span(stream).subspan(i * 65536, std::min<std::size_t>(65536, stream.size() - i * 65536)));
        stmt->step();
        // A statement that has been stepped must be reset before SQLite accepts new bindings on
        // it.
        sqlite3_reset(stmt->handle());
        if (db.exec("COMMIT") != SQLITE_OK) return std::unexpected(WorkspaceError::from_database_failure());
      }
      return {};
    });
    if (!inserted) state.SkipWithError("insert failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
  state.counters["audio_x"] =
      benchmark::Counter(kSeconds * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  // Here the chunk count is for one pass and is multiplied by the passes; the recording benchmark
  // adds it up inside its loop.
  state.counters["chunks/s"] =
      benchmark::Counter(static_cast<double>(chunks * state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_RawSqlcipherChunkInserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvorin::vault

BENCHMARK_MAIN();
