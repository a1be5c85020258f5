// The page's read commands through the real command path (router, runtime task, main-window
// gate with its share of the workspace access, blocking-pool hop, JSON reply) next to the bare
// vault read they wrap, side by side in one run on one encrypted vault: 500 clients, 10,000
// sessions and a two-hour transcript of 20,000 words. The counter `vs_bare` of each command
// benchmark is its time per read over the bare read's, measured in the same run.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "commands/all_commands.hpp"
#include "commands/router.hpp"
#include "commands/workspace_command.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "tests/fakes/recording_app.hpp"
#include "vault/clients.hpp"
#include "vault/open.hpp"
#include "vault/schema.hpp"
#include "vault/sessions.hpp"
#include "vault/transcript_commit.hpp"
#include "vault/transcript_read.hpp"
#include "vault/transcription_runs.hpp"
#include "vault/vault.hpp"

namespace talvorin::commands {
namespace {

namespace fs = std::filesystem;
namespace ds = domain::session;
namespace da = domain::transcript::attribution;

constexpr int kClients = 500;
constexpr int kSessions = 10'000;
constexpr std::size_t kWords = 20'000;
constexpr double kTwoHours = 7200.0;
constexpr const char* kSession = "aaaaaaaa-0000-4000-8000-000000000001";

vault::VaultKey bench_key() {
  std::array<std::uint8_t, 32> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(0x31 + i);
  return vault::VaultKey(bytes);
}

// Puts `vault` in its open state on a fresh database, the way the workspace open does.
bool open_fresh(vault::Vault& v) {
  using namespace vault;
  auto locked = VaultLocks::state(v).lock();
  if (!ensure_private_dir(v.directory())) return false;
  auto connection = open_keyed_connection(v.database_path().string(), bench_key(), kOpenCreate);
  if (!connection) return false;
  auto& db = **connection;
  const auto owner = VaultOwner::create("https://id.example.org", "bench").value();
  if (!apply_batch(db, kVacuumBatch) || !apply_batch(db, kSessionSettingsBatch) || !schema::initialize(db, owner) ||
      !apply_batch(db, kJournalSettingsBatch) || !open_state(db, v.vocabulary_cache())) {
    return false;
  }
  *locked.guard = VaultOpen{owner, AuditRuntime{}, std::move(*connection)};
  VaultLocks::set_ready(v, true);
  return true;
}

bool exec(vault::Vault& v, const std::string& sql) {
  return v.with_write_connection([&](vault::Connection& db) { return db.exec_or_error(sql); }).has_value();
}

// Words of 0.36 s every 0.36 s over two hours; ten-word diarizer turns alternating channels.
vault::sessions::PersistTranscriptPayload two_hour_payload(std::int64_t generation) {
  vault::sessions::PersistTranscriptPayload payload;
  payload.session_id = kSession;
  payload.generation = generation;
  payload.speech_engine_version = payload.asr_model_id = payload.asr_revision = "bench";
  payload.diarizer_model_id = payload.diarizer_revision = payload.compute_units = "bench";
  const double step = kTwoHours / kWords;
  for (std::size_t i = 0; i < kWords; ++i) {
    const double start = static_cast<double>(i) * step;
    payload.words.push_back(da::RawWord{"word" + std::to_string(i % 997), start, start + step * 0.9, 0.9, {}, {}});
    if (i % 10 == 0) {
      payload.turns.push_back(da::RawSpeakerTurn{static_cast<std::uint32_t>((i / 10) % 2), start, start + step * 9.5});
    }
  }
  return payload;
}

// Answers are noted, not kept: the reply is released on the thread that answers.
class DroppingResolver : public desktop::Resolver {
 public:
  void resolve(nlohmann::ordered_json) override { set(true); }
  void reject(nlohmann::ordered_json) override { set(false); }
  bool wait() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return answered_; });
    return ok_;
  }

 private:
  void set(bool ok) {
    {
      std::lock_guard lock(mutex_);
      answered_ = true;
      ok_ = ok;
    }
    changed_.notify_all();
  }
  std::mutex mutex_;
  std::condition_variable changed_;
  bool answered_ = false;
  bool ok_ = false;
};

// The seeded workspace and the command router over it.
struct Bench {
  fs::path dir;
  std::shared_ptr<vault::Vault> vault;
  talvorin::testing::RecordingApp app;
  std::unique_ptr<CommandRouter> router;

  Bench() {
    dir = fs::temp_directory_path() / ("talvorin-commands-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto keys = std::make_shared<platform::MemoryKeychain>();
    vault = std::make_shared<vault::Vault>(dir / "vault",
                                           vault::KeychainKeyProvider::for_application(keys, "org.example.talvorin"));
    if (!open_fresh(*vault) || !seed()) {
      vault.reset();
      return;
    }
    app.state().manage(vault);
    CommandTable table;
    if (!register_service_commands(table)) {
      vault.reset();
      return;
    }
    router = std::make_unique<CommandRouter>(std::move(table));
  }
  ~Bench() {
    router.reset();
    vault.reset();
    fs::remove_all(dir);
  }

  bool seed() {
    const std::string c = std::to_string(kClients - 1), s = std::to_string(kSessions - 2);
    const std::string client_of = "printf('%08x-0000-4000-8000-%012d', i % " + std::to_string(kClients) + ", i % " +
                                  std::to_string(kClients) + ")";
    const bool rows = exec(
        *vault,
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " + c +
            ") "
            "INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,color,created_at,updated_at) "
            "SELECT printf('%08x-0000-4000-8000-%012d', i, i), 'Client ' || i, printf('CL-%03d', i + 1), '', '', '', "
            "'Sleep and worry', 'Prefers mornings.', 'lilac', '2026-01-01T09:00:00Z', '2026-01-01T09:00:00Z' FROM n;"
            "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < " +
            s +
            ") "
            "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,status,"
            "source_name,notes,created_at,updated_at) "
            "SELECT printf('bbbbbbbb-0000-4000-8000-%012d', i), " +
            client_of +
            ", NULL, 'notes', 'Follow-up', "
            "date('2026-01-01', '+' || (i % 365) || ' days'), 0, 'Notes draft', '', 'Session notes.', "
            "'2026-01-01T10:00:00Z', '2026-01-01T10:00:00Z' FROM n;"
            "INSERT INTO "
            "media_objects(id,source_name,byte_len,chunk_size,sha256,duration_seconds,sample_rate,channels,codec,"
            "created_at,updated_at) VALUES ('m1','Session recording',0,65536,'',7200,48000,1,'aac_adts','t','t');"
            "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,duration_seconds,status,"
            "source_name,created_at,updated_at) VALUES ('" +
            std::string(kSession) +
            "','00000000-0000-4000-8000-000000000000',"
            "'m1','recorded','Follow-up','2026-01-01',7200,'Audio "
            "ready','','2026-01-01T10:00:00Z','2026-01-01T10:00:00Z');"
            "INSERT INTO consent_records(id,client_id,session_id,participant,participant_key,scope,decision,at) VALUES "
            "('00000000-0000-4000-8000-000000000001','00000000-0000-4000-8000-000000000000','" +
            std::string(kSession) +
            "','{\"kind\":\"therapist\"}','therapist','transcription_and_analysis','granted',1),"
            "('00000000-0000-4000-8000-000000000002','00000000-0000-4000-8000-000000000000','" +
            std::string(kSession) +
            "','{\"kind\":\"client\",\"clientId\":\"00000000-0000-4000-8000-000000000000\"}',"
            "'client:00000000-0000-4000-8000-000000000000','transcription_and_analysis','granted',1);");
    if (!rows) return false;
    auto run = vault::sessions::begin_transcription(*vault, kSession);
    if (!run) return false;
    return vault::sessions::persist_transcript(*vault, two_hour_payload(run->generation), ds::TranscriptOrigin::Full,
                                               std::nullopt)
        .has_value();
  }

  // One command as the page sends it; false when it was refused. The reply is dropped where
  // it arrives, as the desktop hands it on.
  bool call(const std::string& command, nlohmann::json args) {
    auto resolver = std::make_shared<DroppingResolver>();
    if (!router->route(app, {command, std::move(args), "main", resolver})) return false;
    return resolver->wait();
  }
};

Bench& bench() {
  static Bench instance;
  return instance;
}

// Seconds per read of the bare vault reads, for the ratio counters of the command runs.
std::map<std::string, double>& bare_seconds() {
  static std::map<std::string, double> seconds;
  return seconds;
}

template <class Read>
void run_bare(benchmark::State& state, const std::string& name, Read read) {
  if (!bench().vault) return state.SkipWithError("vault setup failed");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    auto result = read(*bench().vault);
    if (!result) return state.SkipWithError(result.error().message().c_str());
    benchmark::DoNotOptimize(result);
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  bare_seconds()[name] = spent.count() / static_cast<double>(state.iterations());
}

void run_command(benchmark::State& state, const std::string& name, const std::string& command, nlohmann::json args) {
  if (!bench().vault || !bench().router) return state.SkipWithError("vault setup failed");
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    if (!bench().call(command, args)) return state.SkipWithError("the command was refused");
  }
  const std::chrono::duration<double> spent = std::chrono::steady_clock::now() - start;
  if (auto bare = bare_seconds().find(name); bare != bare_seconds().end() && bare->second > 0) {
    state.counters["vs_bare"] = spent.count() / static_cast<double>(state.iterations()) / bare->second;
  }
}

void BM_ListClientsBare(benchmark::State& state) {
  run_bare(state, "clients", [](vault::Vault& v) { return vault::clients::list_clients(v); });
}
void BM_ListClientsCommand(benchmark::State& state) {
  run_command(state, "clients", "list_clients", nlohmann::json::object());
}

void BM_ListSessionsBare(benchmark::State& state) {
  run_bare(state, "sessions", [](vault::Vault& v) { return vault::sessions::list_sessions(v); });
}
void BM_ListSessionsCommand(benchmark::State& state) {
  run_command(state, "sessions", "list_sessions", nlohmann::json::object());
}

// The bare read and its page form, without the command path: the share of the reply's JSON.
void BM_ListSessionsJson(benchmark::State& state) {
  run_bare(state, "sessions-json", [](vault::Vault& v) -> Result<Json> {
    auto read = vault::sessions::list_sessions(v);
    if (!read) return std::unexpected(read.error());
    return view_of(*read);
  });
}
void BM_TranscriptJson(benchmark::State& state) {
  run_bare(state, "t-json", [](vault::Vault& v) -> Result<Json> {
    auto read = vault::sessions::get_transcript(v, kSession);
    if (!read) return std::unexpected(read.error());
    return view_of(*read);
  });
}

void BM_GetTranscriptBare(benchmark::State& state) {
  run_bare(state, "transcript", [](vault::Vault& v) { return vault::sessions::get_transcript(v, kSession); });
}
void BM_GetTranscriptCommand(benchmark::State& state) {
  run_command(state, "transcript", "get_transcript", {{"input", {{"id", kSession}}}});
}

// Each bare read runs just before its command, so the ratio compares one warm state.
BENCHMARK(BM_ListClientsBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListClientsCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListSessionsBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListSessionsCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetTranscriptBare)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GetTranscriptCommand)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ListSessionsJson)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TranscriptJson)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvorin::commands

BENCHMARK_MAIN();
