// Audio import and playback, each beside a baseline run in the same process on the same file:
// - the import of a long MP3 (default 2.5 hours; TALVORIN_BENCH_SECONDS) into a fresh vault, from
//   probe to "Audio ready", against `ffmpeg -i in.mp3 -c:a aac -b:a 64k`; compare the two times
//   and the `audio_s` counters (stored duration against FFmpeg's output duration);
// - the first answer of the media scheme for a seek into the middle of that session (cache
//   cleared each time, so a decoder is opened at a seek block) against FFmpeg decoding the same
//   span from the stored stream with `-ss`.
// Run by hand on an optimised build; interleave repetitions on a busy machine:
//   audio_import_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
// TALVORIN_SPEECH_BIN names the worker (default: the build's own).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <unistd.h>

#include "bench/support/fresh_vault.hpp"
#include "core/audio/probe.hpp"
#include "platform/keychain/keychain_memory.hpp"
#include "services/audio_import/import_service.hpp"
#include "services/playback/playback_service.hpp"
#include "vault/audit/audit_runtime.hpp"
#include "vault/audit/keychain_audit_anchor_store.hpp"
#include "vault/recording/media.hpp"
#include "vault/security_identity.hpp"
#include "vault/vault_locks.hpp"
#include "vault/opening/schema_creation.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvorin;

constexpr const char* kClient = "2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e01";

std::uint32_t seconds() {
  if (const char* s = std::getenv("TALVORIN_BENCH_SECONDS")) return static_cast<std::uint32_t>(std::atoi(s));
  return 9'000;
}

fs::path work_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("talvorin-import-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    // The generated files and vaults are gigabytes: they go when the run ends.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::temp_directory_path() / ("talvorin-import-bench-" + std::to_string(::getpid())), ignored);
    });
    return d;
  }();
  return dir;
}

fs::path worker() {
  if (const char* bin = std::getenv("TALVORIN_SPEECH_BIN")) return bin;
  return fs::weakly_canonical(fs::read_symlink("/proc/self/exe").parent_path() / "../../src/talvorin-speech");
}

bool run(const std::string& command) { return std::system(command.c_str()) == 0; }

// Speech-like material: a tone whose pitch wanders, under noise, at 44.1 kHz as 64 kb/s mono MP3.
const fs::path& long_mp3() {
  static const fs::path path = [] {
    const auto p = work_dir() / "long.mp3";
    run("ffmpeg -nostdin -v error -y -f lavfi -i 'sine=frequency=220:sample_rate=44100:duration=" +
        std::to_string(seconds()) +
        "' -f lavfi -i 'anoisesrc=color=pink:amplitude=0.05:sample_rate=44100:duration=" + std::to_string(seconds()) +
        "' -filter_complex amix=inputs=2 -ac 1 -c:a libmp3lame -b:a 64k '" + p.string() + "'");
    return p;
  }();
  return path;
}

double probe_seconds(const fs::path& file) {
  const std::string command =
      "ffprobe -v error -show_entries format=duration -of default=nw=1:nk=1 '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return 0;
  double value = 0;
  if (std::fscanf(pipe, "%lf", &value) != 1) value = 0;
  ::pclose(pipe);
  return value;
}

domain::session::CreateSessionInput input() {
  using nlohmann::json;
  const json client{{"kind", "client"}, {"clientId", kClient}};
  json consents = json::array();
  for (const char* scope : {"recording", "transcriptionAndAnalysis"}) {
    consents.push_back({{"participant", {{"kind", "therapist"}}}, {"scope", scope}, {"decision", "granted"}});
    consents.push_back({{"participant", client}, {"scope", scope}, {"decision", "granted"}});
  }
  return domain::session::CreateSessionInput::from_json(json{{"clientId", kClient},
                                                             {"audioToken", "6f1c1a52-1d42-4b3e-9a4f-0c0a9e2b7d11"},
                                                             {"type", "Follow-up"},
                                                             {"date", "2026-03-02"},
                                                             {"consents", consents}})
      .value();
}

struct Workspace {
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<workflow::jobs::JobManager> jobs;
  std::shared_ptr<services::audio_import::ImportService> imports;
};

// A new vault opened as the workspace open does, with its activity log admitted: sessions
// are created by audited writes.
bool open_audited(vault::Vault& v) {
  using namespace vault;
  const auto owner = VaultOwner::create("https://id.example.org", "bench").value();
  auto anchors = std::make_shared<audit::KeychainAuditAnchorStore>(
      std::make_shared<talvorin::platform::keychain::MemoryKeychain>(),
      SecurityIdentity::for_owner("org.example.talvorin", owner).value());
  auto locked = VaultLocks::state(v).lock();
  if (!ensure_private_dir(v.directory())) return false;
  auto connection = open_keyed_connection(v.database_path().string(), bench::bench_key(), kOpenCreate);
  if (!connection) return false;
  auto& db = **connection;
  if (!apply_batch(db, kVacuumBatch) || !apply_batch(db, kSessionSettingsBatch) ||
      !talvorin::vault::opening::initialize(db, owner)) {
    return false;
  }
  auto admitted = audit::AuditRuntime::open(db, anchors, true);
  if (!admitted || !apply_batch(db, kJournalSettingsBatch) || !open_state(db, v.vocabulary_cache())) return false;
  *locked.guard = VaultOpen{owner, std::move(*admitted), std::move(*connection)};
  VaultLocks::set_ready(v, true);
  return true;
}

std::optional<Workspace> fresh_workspace(const std::string& name) {
  Workspace w;
  const auto dir = work_dir() / name;
  fs::remove_all(dir);
  w.vault = std::make_shared<vault::Vault>(dir, nullptr);
  if (!open_audited(*w.vault)) return std::nullopt;
  if (!bench::exec(*w.vault, std::string("INSERT INTO clients(id,name,reference,pronouns,email,phone,focus,notes,"
                                         "color,revision,created_at,updated_at) VALUES ('") +
                                 kClient + "','Ana','CL-001','','','','','','lilac',1,'t','t')")) {
    return std::nullopt;
  }
  w.jobs = workflow::jobs::JobManager::create(std::make_shared<workflow::events::WorkspaceEvents>());
  const auto program = worker();
  w.imports = services::audio_import::ImportService::create(
      {w.vault, w.jobs,
       ondevice::encoders::ImportControl::create(ondevice::encoders::ImportControl::machine_encoder_limit(), false),
       [program]() -> Result<fs::path> { return program; }, [](bool) {}});
  return w;
}

// Probe, admit and convert; the session once its job has ended.
Result<std::string> import_file(Workspace& w, const fs::path& file) {
  auto probed = TRY(core::audio::probe::probe_audio_file(file));
  auto factory = w.imports->encoder_factory(probed);
  auto session = TRY(w.imports->start(input(), probed, std::move(factory)));
  while (true) {
    for (const auto& job : w.jobs->list()) {
      if (job.kind.session_id != session.id || domain::speech::is_active(job.status)) continue;
      if (job.status != workflow::jobs::JobStatus::Completed)
        return std::unexpected(WorkspaceError::internal(job.detail));
      return session.id;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // a benchmark's poll, not a test's
  }
}

void ImportLongMp3(benchmark::State& state) {
  const auto& mp3 = long_mp3();
  double stored = 0;
  for (auto _ : state) {
    auto w = fresh_workspace("import");
    if (!w) return state.SkipWithError("no vault");
    auto session = import_file(*w, mp3);
    if (!session) return state.SkipWithError(session.error().message().c_str());
    state.PauseTiming();
    auto media = vault::recording::media::playback_media(*w->vault, *session);
    if (media) stored = static_cast<double>(media->pcm_frames) / media->sample_rate;
    w->imports->shutdown();
    state.ResumeTiming();
  }
  state.counters["audio_s"] = stored;
}
BENCHMARK(ImportLongMp3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void FfmpegAacOfMp3(benchmark::State& state) {
  const auto& mp3 = long_mp3();
  const auto out = work_dir() / "ffmpeg.m4a";
  for (auto _ : state) {
    if (!run("ffmpeg -nostdin -v error -y -i '" + mp3.string() + "' -c:a aac -b:a 64k '" + out.string() + "'")) {
      return state.SkipWithError("ffmpeg failed");
    }
  }
  state.counters["audio_s"] = probe_seconds(out);
}
BENCHMARK(FfmpegAacOfMp3)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One imported session, kept for the seeks.
struct Imported {
  Workspace workspace;
  std::string session;
  vault::recording::media::PlaybackMedia media;
  fs::path adts;  // the stored stream as a file, for the baseline
};

Imported* imported() {
  static std::optional<Imported> kept = []() -> std::optional<Imported> {
    auto w = fresh_workspace("played");
    if (!w) return std::nullopt;
    auto session = import_file(*w, long_mp3());
    if (!session) return std::nullopt;
    auto media = vault::recording::media::playback_media(*w->vault, *session);
    if (!media) return std::nullopt;
    Imported out{*w, *session, *media, work_dir() / "stored.aac"};
    auto reader = vault::recording::media::open_media_reader(w->vault, media->media_id);
    if (!reader) return std::nullopt;
    std::ofstream file(out.adts, std::ios::binary);
    std::vector<std::uint8_t> buffer(1 << 20);
    while (true) {
      auto n = reader->read(buffer);
      if (!n || *n == 0) break;
      file.write(reinterpret_cast<const char*>(buffer.data()), static_cast<std::streamsize>(*n));
    }
    return out;
  }();
  return kept ? &*kept : nullptr;
}

void MediaSeekToTheMiddle(benchmark::State& state) {
  auto* played = imported();
  if (played == nullptr) return state.SkipWithError("the import failed");
  services::playback::PlaybackCache cache;
  const std::uint64_t middle = 44 + 2 * (played->media.pcm_frames / 2);
  desktop::api::SchemeRequest request{"talvorin-media://session/" + played->session,
                                      "GET",
                                      {{"Range", "bytes=" + std::to_string(middle) + "-"}},
                                      "",
                                      "main"};
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    cache.clear();  // a seek the cache cannot continue
    state.ResumeTiming();
    auto answer = services::playback::respond_with("main", request, cache, played->workspace.vault);
    if (answer.status != 206) return state.SkipWithError("the seek was refused");
    bytes = answer.body.size();
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(MediaSeekToTheMiddle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

void FfmpegDecodeOfTheMiddle(benchmark::State& state) {
  auto* played = imported();
  if (played == nullptr) return state.SkipWithError("the import failed");
  const double at = static_cast<double>(played->media.pcm_frames / 2) / 48'000;
  const std::string command = "ffmpeg -nostdin -v error -ss " + std::to_string(at) + " -i '" + played->adts.string() +
                              "' -t 10.92 -f s16le -ac 1 -y /dev/null";
  for (auto _ : state) {
    if (!run(command)) return state.SkipWithError("ffmpeg failed");
  }
}
BENCHMARK(FfmpegDecodeOfTheMiddle)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

BENCHMARK_MAIN();
