// The page's read commands through the real command path (router, runtime task, main-window
// gate with its share of the workspace access, blocking-pool hop, the reply's text as the desktop
// sends it) next to the bare vault read they wrap, on one encrypted vault: 500 clients, 10,000
// sessions and a two-hour transcript of 20,000 words. Every iteration times four arms in a
// rotating order: `bare` the vault read, `text` the read with its reply text written as the
// command writes it, `pool` the same on the runtime's blocking pool, and `command` the page's
// command. Counters: each arm's median wall time, the median of the iterations' arm / bare ratios
// in wall time (`<arm>_vs_bare`) and in the process's CPU time (`<arm>_vs_bare_cpu`, free of the
// waits for a core on a busy machine), and the one-minute load average at the start and the end.
// Run it niced up and repeated:
//   nice -n -5 commands_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <ctime>
#include <vector>
#include <memory>
#include <string>

#include "app/commands/all_commands.hpp"
#include "app/commands/router.hpp"
#include "app/commands/workspace_command.hpp"
#include "bench/support/dropping_resolver.hpp"
#include "bench/support/fresh_vault.hpp"
#include "bench/support/load_average.hpp"
#include "bench/support/two_hour_transcript.hpp"
#include "core/tasks/blocking.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "tests/fakes/recording_app.hpp"
#include "vault/clients/clients.hpp"
#include "vault/open.hpp"
#include "vault/schema.hpp"
#include "vault/sessions/sessions.hpp"
#include "vault/sessions/transcript_commit.hpp"
#include "vault/sessions/transcript_read.hpp"
#include "vault/sessions/transcription_runs.hpp"
#include "vault/vault.hpp"

namespace talvorin::app::commands {
namespace {

namespace fs = std::filesystem;
namespace ds = domain::session;
using bench::exec;
using bench::load_average;
using bench::open_fresh;

constexpr int kClients = 500;
constexpr int kSessions = 10'000;
constexpr const char* kSession = "aaaaaaaa-0000-4000-8000-000000000001";

using bench::DroppingResolver;

// The seeded workspace and the command router over it.
struct Bench {
  fs::path dir;
  std::shared_ptr<vault::Vault> vault;
  talvorin::testing::RecordingApp app;
  std::unique_ptr<CommandRouter> router;

  Bench() {
    dir = fs::temp_directory_path() / ("talvorin-commands-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    auto keys = std::make_shared<platform::keychain::MemoryKeychain>();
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
    return vault::sessions::persist_transcript(*vault, bench::two_hour_payload(kSession, run->generation),
                                               ds::TranscriptOrigin::Full, std::nullopt)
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

// The reply's value as text, written the way the command writes it; empty when the read failed.
template <class T>
std::string reply_text(Result<T> read) {
  auto text = text_reply(std::move(read));
  return text ? std::move(text->text) : std::string();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  const auto middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

double process_cpu_seconds() {
  timespec now{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// One arm's wall and CPU seconds per run. The CPU time is the whole process's, all threads: only
// one arm runs at a time, so it is the arm's work without the waits for a core that the other
// work on the machine causes.
struct Arm {
  std::string name;
  std::function<bool()> run;  // false when the read or the command failed
  std::vector<double> wall, cpu;

  bool timed() {
    const double cpu_start = process_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const bool ok = run();
    wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    cpu.push_back(process_cpu_seconds() - cpu_start);
    return ok;
  }
};

// Median over the iterations of one arm's time over the bare read's in the same iteration.
double median_ratio(const std::vector<double>& arm, const std::vector<double>& bare) {
  std::vector<double> ratios;
  for (std::size_t i = 0; i < arm.size() && i < bare.size(); ++i) ratios.push_back(arm[i] / bare[i]);
  return median(ratios);
}

// The arms of one command, interleaved in a rotating order; see the top of the file.
template <class Read>
void run_side_by_side(benchmark::State& state, Read read, const std::string& command, const nlohmann::json& args) {
  if (!bench().vault || !bench().router) return state.SkipWithError("vault setup failed");
  const double load_start = load_average();
  std::vector<Arm> arms;
  arms.push_back({"bare", [&] {
                    auto result = read(*bench().vault);
                    benchmark::DoNotOptimize(result);
                    return result.has_value();
                  }});
  arms.push_back({"text", [&] {
                    auto written = reply_text(read(*bench().vault));
                    benchmark::DoNotOptimize(written.data());
                    return !written.empty();
                  }});
  arms.push_back({"pool", [&] {
                    auto written = core::tasks::blocking(
                        [&]() -> Result<std::string> { return reply_text(read(*bench().vault)); });
                    benchmark::DoNotOptimize(written);
                    return written.has_value() && !written->empty();
                  }});
  arms.push_back({"command", [&] { return bench().call(command, args); }});
  std::size_t round = 0;
  for (auto _ : state) {
    for (std::size_t i = 0; i < arms.size(); ++i) {
      if (!arms[(round + i) % arms.size()].timed()) return state.SkipWithError("a read or the command failed");
    }
    ++round;
  }
  const Arm& bare = arms.front();
  for (const Arm& arm : arms) {
    state.counters[arm.name + "_ms"] = median(arm.wall) * 1e3;
    if (&arm == &bare) continue;
    state.counters[arm.name + "_vs_bare"] = median_ratio(arm.wall, bare.wall);
    state.counters[arm.name + "_vs_bare_cpu"] = median_ratio(arm.cpu, bare.cpu);
  }
  state.counters["load_start"] = load_start;
  state.counters["load_end"] = load_average();
}

void BM_ListClients(benchmark::State& state) {
  run_side_by_side(
      state, [](vault::Vault& v) { return vault::clients::list_clients(v); }, "list_clients", nlohmann::json::object());
}

void BM_ListSessions(benchmark::State& state) {
  run_side_by_side(
      state, [](vault::Vault& v) { return vault::sessions::list_sessions(v); }, "list_sessions",
      nlohmann::json::object());
}

void BM_GetTranscript(benchmark::State& state) {
  run_side_by_side(
      state, [](vault::Vault& v) { return vault::sessions::get_transcript(v, kSession); }, "get_transcript",
      nlohmann::json{{"input", {{"id", kSession}}}});
}

BENCHMARK(BM_ListClients)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_ListSessions)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);
BENCHMARK(BM_GetTranscript)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

}  // namespace
}  // namespace talvorin::app::commands

BENCHMARK_MAIN();
