// A two-hour transcript (20,000 words with timings, 2,000 diarizer turns) committed to and read
// back from a real encrypted vault, next to the raw SQLCipher insert rate of the same number
// of rows measured on the same vault in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "bench/support/fresh_vault.hpp"
#include "bench/support/two_hour_transcript.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "vault/open.hpp"
#include "vault/row/sql_values.hpp"
#include "vault/schema.hpp"
#include "vault/sessions/transcript_commit.hpp"
#include "vault/sessions/transcript_read.hpp"
#include "vault/sessions/transcription_runs.hpp"
#include "vault/vault.hpp"

namespace talvorin::vault {
namespace {

namespace fs = std::filesystem;
namespace ds = domain::session;

using bench::exec;
using bench::open_fresh;
// Also the row count of the raw insert benchmark, so the items per second of all three benchmarks
// compare directly.
constexpr std::size_t kWords = bench::kTwoHourWords;
constexpr const char* kClient = "0f8fad5b-d9cb-469f-a165-70867728950e";
// All benchmarks use this one session, so what one leaves stored is visible to the next.
constexpr const char* kSession = "aaaaaaaa-0000-4000-8000-000000000001";

// Holds a fresh vault with one client, one two-hour session in Audio ready and both participants'
// consent. A null vault after construction means that setup failed, and each benchmark checks for
// it before use.
struct BenchVault {
  fs::path dir;
  std::shared_ptr<Vault> vault;

  BenchVault() {
    dir = fs::temp_directory_path() / ("talvorin-transcript-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto keys = std::make_shared<platform::keychain::MemoryKeychain>();
    vault = std::make_shared<Vault>(dir / "vault", KeychainKeyProvider::for_application(keys, "org.example.talvorin"));
    const std::string c(kClient), s(kSession);
    // The rows are inserted only if the vault opened, since the second call is skipped when the
    // first fails.
    const bool ready =
        open_fresh(*vault) &&
        exec(*vault,
             "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
             "VALUES ('" +
                 c +
                 "','Ana','CL-001','','','','','','lilac','t','t');"
                 "INSERT INTO "
                 "media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,channels,codec,"
                 "created_at,updated_at) VALUES ('m1','Session recording',0,65536,'',7200,48000,1,'aac_adts','t','t');"
                 "INSERT INTO "
                 "sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,status,"
                 "source_name,created_at,updated_at) VALUES ('" +
                 s + "','" + c +
                 "','m1','recorded','Follow-up','2026-01-01',"
                 "7200,'Audio ready','','t','t');"
                 "INSERT INTO consent_records(id,client_id,session_id,participant,participant_key,scope,decision,at) "
                 "VALUES "
                 "('00000000-0000-4000-8000-000000000001','" +
                 c + "','" + s +
                 "','{\"kind\":\"therapist\"}','therapist',"
                 "'transcription_and_analysis','granted',1),"
                 "('00000000-0000-4000-8000-000000000002','" +
                 c + "','" + s + "','{\"kind\":\"client\",\"clientId\":\"" + c + "\"}','client:" + c +
                 "','transcription_and_analysis','granted',1);"
                 "CREATE TABLE raw_rows (a TEXT NOT NULL, i INTEGER NOT NULL, w TEXT NOT NULL, s REAL NOT NULL, e REAL "
                 "NOT NULL, "
                 "c REAL, PRIMARY KEY (a, i))");
    // Failure is passed on as a null pointer, so each benchmark can report it as its own error
    // instead of the process stopping here.
    if (!ready) vault.reset();
  }
  ~BenchVault() {
    // The handle goes first, so the vault is let go before its files are deleted.
    vault.reset();
    fs::remove_all(dir);
  }
};

BenchVault& bench_vault() {
  // Created by the first benchmark that asks and kept until the process exits, when its folder is
  // removed.
  static BenchVault instance;
  return instance;
}

// The generation has to come from the begin_transcription call whose run this payload belongs to.
sessions::PersistTranscriptPayload two_hour_payload(std::int64_t generation) {
  return bench::two_hour_payload(kSession, generation);
}

// One run from "Audio ready": begin, commit (fresh, or refining a stored live transcript).
void BM_CommitTwoHourTranscript(benchmark::State& state) {
  const bool refine = state.range(0) != 0;
  auto* vault = bench_vault().vault.get();
  if (!vault) return state.SkipWithError("vault setup failed");
  for (auto _ : state) {
    state.PauseTiming();
    // Returns the session to its starting point, since the previous pass left a transcript and
    // moved the status on. It runs with the timer paused, as does everything up to the resume.
    exec(*vault,
         "DELETE FROM transcripts; DELETE FROM transcript_lines; DELETE FROM session_speakers; "
         "UPDATE sessions SET status='Audio ready'");
    auto run = sessions::begin_transcription(*vault, kSession);
    if (!run) return state.SkipWithError(run.error().message().c_str());
    // For the refining case a live transcript is stored first under the same generation, untimed,
    // so the measured commit finds one already there.
    if (refine && !sessions::persist_transcript(*vault, two_hour_payload(run->generation), ds::TranscriptOrigin::Live,
                                                std::nullopt)) {
      return state.SkipWithError("live commit failed");
    }
    // Built before the clock resumes, because assembling 20,000 words would otherwise be counted
    // as commit time. The commit then takes it by move.
    auto payload = two_hour_payload(run->generation);
    state.ResumeTiming();
    auto committed = sessions::persist_transcript(*vault, std::move(payload), ds::TranscriptOrigin::Full, std::nullopt);
    // A successful result may still carry no session, so both are checked before the pass counts
    // as a commit.
    if (!committed || !committed->session) return state.SkipWithError("commit failed");
    // The division turns the count into milliseconds, 2,500 becoming 2.5. Each pass overwrites
    // both counters, so they show the last pass and not an average.
    state.counters["attribution_ms"] = static_cast<double>(committed->attribution_time.count()) / 1000.0;
    state.counters["write_ms"] = static_cast<double>(committed->write_time.count()) / 1000.0;
  }
  // An item is a word, so the reported rate is words committed per second.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWords));
  state.SetLabel(refine ? "refine over live" : "fresh");
}
BENCHMARK(BM_CommitTwoHourTranscript)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ReadTwoHourTranscript(benchmark::State& state) {
  auto* vault = bench_vault().vault.get();
  if (!vault) return state.SkipWithError("vault setup failed");
  // Uses the transcript left by the commit benchmark if there is one. When this benchmark is run
  // alone through a filter, it commits its own first, outside the measured loop.
  if (!sessions::get_transcript(*vault, kSession)) {
    exec(*vault, "UPDATE sessions SET status='Audio ready'");
    auto run = sessions::begin_transcription(*vault, kSession);
    // The order of the two tests matters: the generation is read only after the run is known to
    // have started.
    if (!run || !sessions::persist_transcript(*vault, two_hour_payload(run->generation), ds::TranscriptOrigin::Full,
                                              std::nullopt)) {
      return state.SkipWithError("setup commit failed");
    }
  }
  // Declared outside the loop so that the last pass's line count can be reported after it.
  std::size_t lines = 0;
  for (auto _ : state) {
    auto transcript = sessions::get_transcript(*vault, kSession);
    if (!transcript) return state.SkipWithError(transcript.error().message().c_str());
    lines = transcript->lines.size();
    // Keeps the compiler from treating the result as unused and dropping work whose only purpose
    // is to be timed.
    benchmark::DoNotOptimize(lines);
  }
  state.counters["lines"] = static_cast<double>(lines);
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWords));
}
BENCHMARK(BM_ReadTwoHourTranscript)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor: the same number of word-sized rows through one prepared statement in one
// immediate transaction on the same encrypted connection.
void BM_RawSqlcipherInsert(benchmark::State& state) {
  auto* vault = bench_vault().vault.get();
  if (!vault) return state.SkipWithError("vault setup failed");
  for (auto _ : state) {
    auto inserted = vault->with_write_connection([&](Connection& db) -> Status {
      // Every pass inserts the same keys, so the old rows must go first or the primary key would
      // reject them. From the second pass on, the measured time therefore includes deleting 20,000
      // rows.
      TRY_VOID(db.exec_or_error("DELETE FROM raw_rows"));
      // Prepared once per pass, so the SQL is parsed once and not for each row. An error here or
      // in the loop returns from the lambda at once and is reported below.
      auto stmt = TRY(db.prepare_or_error("INSERT INTO raw_rows (a, i, w, s, e, c) VALUES (?1, ?2, ?3, ?4, ?5, ?6)"));
      for (std::size_t i = 0; i < kWords; ++i) {
        // Readies the statement for another row; called before binding on every turn, the first
        // included.
        row::sql::reuse(stmt);
        // The words cycle through 997 different texts, so row 1,000 holds word3. The first column
        // is constant, which leaves the index to make each key unique.
        stmt.bind(1, "bench").bind(2, static_cast<std::int64_t>(i)).bind(3, "word" + std::to_string(i % 997));
        // At 0.36 s a word, 20,000 words span 7,200 s, the length of the session; word 100 runs
        // from 36.0 to 36.3 s.
        row::sql::bind_real(stmt, 4, static_cast<double>(i) * 0.36);
        row::sql::bind_real(stmt, 5, static_cast<double>(i) * 0.36 + 0.3);
        row::sql::bind_real(stmt, 6, 0.9);
        TRY_VOID(stmt.run());
      }
      return {};
    });
    if (!inserted) return state.SkipWithError("raw insert failed");
  }
  // Counted in words like the other two benchmarks, so this rate can be read as the ceiling for
  // the commit's.
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(kWords));
}
BENCHMARK(BM_RawSqlcipherInsert)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvorin::vault

BENCHMARK_MAIN();
