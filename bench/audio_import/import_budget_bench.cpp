// The peak memory of three long imports queued for transcription, on the 8 GiB machine whose
// imports keep at most 128 MiB of 16 kHz audio together, against the same run with no shared
// budget (every import keeps its whole copy, as before the budget):
//   ThreeLongImports/budget:1     the 8 GiB profile's budget;
//   ThreeLongImports/budget:0     no limit.
// Each run is a child process of its own (a fresh vault, the build's real encoder worker, the
// stand-in engine worker); the engine is held busy until all three conversions have ended, so
// every kept copy is held at once, then the three transcriptions run. Counters: `peak_rss_MB`,
// the child's peak resident memory ("VmHWM": its own, not its workers'); `kept_MB`, the most kept audio
// held at once; `audio_s`, each file's length (2.5 hours unless TALVORIN_BENCH_SECONDS says
// otherwise). Run by hand on an optimised build, the two interleaved:
//   audio_import_budget_bench --benchmark_repetitions=2 --benchmark_enable_random_interleaving=true
// TALVORIN_SPEECH_BIN names the encoder worker (default: the build's own, which the benchmark does not
// build).
#include <benchmark/benchmark.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/support/fresh_vault.hpp"
#include "bench/support/worker_coordinator.hpp"
#include "core/audio/probe.hpp"
#include "ondevice/encoders/import_profile.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "services/audio_import/import_service.hpp"
#include "services/transcription/transcription_service.hpp"
#include "vault/audit/keychain_audit_anchor_store.hpp"
#include "vault/security_identity.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvorin;
using nlohmann::json;

constexpr const char* kClient = "2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e01";
constexpr int kImports = 3;

std::uint32_t seconds() {
  if (const char* s = std::getenv("TALVORIN_BENCH_SECONDS")) return static_cast<std::uint32_t>(std::atoi(s));
  return 9'000;
}

fs::path work_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("talvorin-import-budget-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::temp_directory_path() / ("talvorin-import-budget-bench-" + std::to_string(::getpid())),
                     ignored);
    });
    return d;
  }();
  return dir;
}

fs::path build_dir() { return fs::read_symlink("/proc/self/exe").parent_path() / "../.."; }

fs::path encoder_worker() {
  if (const char* bin = std::getenv("TALVORIN_SPEECH_BIN")) return bin;
  return fs::weakly_canonical(build_dir() / "src/talvorin-speech");
}

// Speech-like material, as the import benchmark's: a tone under noise, 44.1 kHz, 64 kb/s mono MP3.
const fs::path& long_mp3() {
  static const fs::path path = [] {
    const auto p = work_dir() / "long.mp3";
    const std::string length = std::to_string(seconds());
    const std::string command =
        "ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=44100:duration=" + length +
        "' -f lavfi -i 'anoisesrc=color=pink:amplitude=0.05:sample_rate=44100:duration=" + length +
        "' -filter_complex amix=inputs=2 -ac 1 -c:a libmp3lame -b:a 64k '" + p.string() + "'";
    if (std::system(command.c_str()) != 0) std::abort();
    return p;
  }();
  return path;
}

domain::session::CreateSessionInput input(int n) {
  const json client{{"kind", "client"}, {"clientId", kClient}};
  json consents = json::array();
  for (const char* scope : {"recording", "transcriptionAndAnalysis"}) {
    consents.push_back({{"participant", {{"kind", "therapist"}}}, {"scope", scope}, {"decision", "granted"}});
    consents.push_back({{"participant", client}, {"scope", scope}, {"decision", "granted"}});
  }
  char token[40];
  std::snprintf(token, sizeof token, "6f1c1a52-1d42-4b3e-9a4f-%012d", n);
  return domain::session::CreateSessionInput::from_json(json{{"clientId", kClient},
                                                             {"audioToken", token},
                                                             {"type", "Follow-up"},
                                                             {"date", "2026-03-02"},
                                                             {"consents", consents}})
      .value();
}

// The stand-in engine answers every transcription at once with one word.
void write_engine_script(const fs::path& engine) {
  const json measurement = {{"preparationMs", 0},     {"lookupMs", 0},        {"ctcMs", 0},
                            {"ctcLoadMs", 0},         {"scoringMs", 0},       {"tokenizerLoads", 0},
                            {"ctcModelLoads", 0},     {"ctcComputations", 0}, {"ctcAudioSeconds", 0},
                            {"ctcEncodedSeconds", 0}, {"ctcAudioFraction", 0}};
  const json loaded = {{"type", "loaded"},         {"encoderComputeUnits", "cpuOnly"},
                       {"reused", false},          {"liveEncoderComputeUnits", "cpuOnly"},
                       {"asrLoadMs", 1},           {"diarizerLoadMs", 1},
                       {"computeUnits", "cpuOnly"}};
  const json result = {{"type", "transcribeResult"},
                       {"vocabulary", measurement},
                       {"words", json::array({json{{"text", "word"}, {"start", 0.2}, {"end", 0.6}}})},
                       {"speakerTurns", json::array({json{{"channel", 0}, {"start", 0.2}, {"end", 0.6}}})},
                       {"asrMs", 0},
                       {"diarizeMs", 0},
                       {"computeUnits", "cpuOnly"}};
  std::ofstream(engine / "script.json") << json{
      {"version", "0.18.3"},
      {"runs", json::array({json::array()})},
      {"answers",
       {{"setVocabulary", {{"reply", json::array({json{{"type", "vocabularyReady"}}})}}},
        {"load", {{"reply", json::array({loaded})}}},
        {"audioEnd",
         {{"reply", json::array({result})}}}}}}.dump();
}

struct Outcome {
  std::uint64_t kept_peak = 0;
  std::uint64_t peak_rss_kib = 0;
  int transcribed = 0;
};

// This process's own peak resident memory ("VmHWM"); its workers' are their own.
std::uint64_t own_peak_kib() {
  std::ifstream status("/proc/self/status");
  for (std::string key; status >> key;) {
    std::uint64_t kib = 0;
    if (key == "VmHWM:" && status >> kib) return kib;
  }
  return 0;
}

bool ended(workflow::jobs::JobManager& jobs, const std::string& session, workflow::jobs::JobType type,
           bool& completed) {
  for (const auto& job : jobs.list()) {
    if (job.kind.session_id != session || job.kind.type != type || domain::speech::is_active(job.status)) continue;
    completed = job.status == workflow::jobs::JobStatus::Completed;
    if (!completed) std::fprintf(stderr, "import budget bench: %s\n", job.detail.c_str());
    return true;
  }
  return false;
}

// The whole run, in the child: three imports of the long file, then their transcriptions.
Outcome run_imports(bool with_budget) {
  Outcome out;
  const fs::path dir = work_dir() / ("run-" + std::to_string(::getpid()));
  ::setenv("HOME", dir.c_str(), 1);
  auto vault = std::make_shared<vault::Vault>(dir / "vault", nullptr);
  const auto owner = vault::VaultOwner::create("https://id.example.org", "bench").value();
  auto anchors = std::make_shared<vault::audit::KeychainAuditAnchorStore>(
      std::make_shared<talvorin::platform::keychain::MemoryKeychain>(),
      vault::SecurityIdentity::for_owner("org.example.talvorin", owner).value());
  if (!bench::open_fresh_audited(*vault, anchors)) return out;
  if (!bench::exec(*vault, std::string("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,"
                                       "color,revision,created_at,updated_at) VALUES ('") +
                               kClient + "','Ana','CL-001','','','','','','lilac',1,'t','t')")) {
    return out;
  }
  const fs::path engine = dir / "engine";
  fs::create_directories(engine);
  fs::create_symlink(TALVORIN_STAND_IN_WORKER, engine / "talvorin-speech");
  write_engine_script(engine);

  auto events = std::make_shared<workflow::events::WorkspaceEvents>();
  auto jobs = workflow::jobs::JobManager::create(events);
  auto coordinator = bench::worker_coordinator(engine, jobs, events, {domain::speech::ModelCapability::Transcription});
  auto profile = ondevice::encoders::AudioImportProfile::for_machine(8ULL << 30, 8);
  if (!with_budget) profile.retained_pcm_budget_bytes = std::numeric_limits<std::uint64_t>::max();
  auto transcription = services::transcription::TranscriptionService::create(
      {vault,
       coordinator,
       jobs,
       nullptr,
       std::make_shared<services::transcription::TranscriptEdits>(vault, nullptr),
       {},
       profile});
  const auto program = encoder_worker();
  services::audio_import::ImportService::Parts parts{
      vault, jobs, ondevice::encoders::ImportControl::create(profile.encoder_limit, false),
      [program]() -> Result<fs::path> { return program; }, [](bool) {}};
  parts.transcription_ready = [] { return true; };
  parts.start_transcription = [transcription](const std::string& session, services::audio_import::RetainedChunks pcm,
                                              std::optional<ondevice::encoders::PcmReservation> reservation) -> Status {
    std::optional<services::transcription::RetainedPcm> retained;
    if (!pcm.chunks.empty() && reservation) {
      retained = services::transcription::RetainedPcm{
          std::move(pcm.chunks), std::make_shared<const ondevice::encoders::PcmReservation>(std::move(*reservation))};
    }
    TRY(transcription->start_with_audio(session, std::move(retained)));
    return {};
  };
  parts.pcm_budget = transcription->import_pcm_budget();
  auto imports = services::audio_import::ImportService::create(std::move(parts));

  // The engine stays busy until every conversion has ended, so the kept copies are all held.
  auto busy = coordinator->scheduler().try_idle(
      {std::nullopt, ondevice::engine::EngineClock::now(), 0, domain::speech::EngineWorkKind::Transcription});
  std::vector<std::string> sessions;
  for (int i = 0; i < kImports; ++i) {
    auto probed = core::audio::probe::probe_audio_file(long_mp3());
    if (!probed) return out;
    auto session = imports->start(input(i), *probed, imports->encoder_factory(*probed));
    if (!session) {
      std::fprintf(stderr, "import budget bench: %s\n", session.error().message().c_str());
      return out;
    }
    sessions.push_back(session->id);
  }
  const auto wait_all = [&](workflow::jobs::JobType type) {
    std::vector<bool> done(sessions.size(), false);
    int completed = 0;
    for (std::size_t left = sessions.size(); left > 0;) {
      for (std::size_t i = 0; i < sessions.size(); ++i) {
        bool ok = false;
        if (!done[i] && ended(*jobs, sessions[i], type, ok)) {
          done[i] = true;
          --left;
          completed += ok ? 1 : 0;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));  // a benchmark's poll, not a test's
    }
    return completed;
  };
  wait_all(workflow::jobs::JobType::AudioImport);
  if (busy) busy->release();
  out.transcribed = wait_all(workflow::jobs::JobType::Transcription);
  out.kept_peak = transcription->import_pcm_budget()->peak();
  imports->shutdown();
  out.peak_rss_kib = own_peak_kib();
  return out;
}

void ThreeLongImports(benchmark::State& state) {
  const bool with_budget = state.range(0) != 0;
  (void)long_mp3();  // made once, before any child
  Outcome outcome;
  for (auto _ : state) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) return state.SkipWithError("no pipe");
    const pid_t child = ::fork();
    if (child < 0) return state.SkipWithError("no child");
    if (child == 0) {
      ::close(pipe_fds[0]);
      const Outcome mine = run_imports(with_budget);
      const bool written = ::write(pipe_fds[1], &mine, sizeof mine) == static_cast<ssize_t>(sizeof mine);
      std::fflush(nullptr);
      ::_exit(written ? 0 : 1);
    }
    ::close(pipe_fds[1]);
    const bool read = ::read(pipe_fds[0], &outcome, sizeof outcome) == static_cast<ssize_t>(sizeof outcome);
    ::close(pipe_fds[0]);
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0 || !read)
      return state.SkipWithError("the run failed");
    if (outcome.transcribed != kImports) return state.SkipWithError("not every import was transcribed");
  }
  state.counters["peak_rss_MB"] = static_cast<double>(outcome.peak_rss_kib) * 1024 / 1e6;
  state.counters["kept_MB"] = static_cast<double>(outcome.kept_peak) / 1e6;
  state.counters["audio_s"] = seconds();
}
BENCHMARK(ThreeLongImports)->ArgName("budget")->Arg(1)->Arg(0)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
