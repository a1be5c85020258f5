// A transcription job's overhead against the bare decode of its audio. Both read the same stored
// recording (a tone, 48 kHz mono AAC; two hours unless TALVORIN_BENCH_SECONDS says otherwise):
//   BM_FfmpegDecode: `ffmpeg -i <the recording> -f null -`, the decode alone;
//   BM_TranscriptionJob: TranscriptionService::start on an encrypted workspace to the job's end,
//     with a scripted engine that takes the audio and answers at once (everything but recognition:
//     reading the vault's chunks, decoding, resampling to 16 kHz, framing, the pipe, the commit).
// The ratio of the two is the service's overhead. Run by hand, interleaved on a busy machine:
//   transcription_service_bench --benchmark_repetitions=3 --benchmark_enable_random_interleaving=true
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>
#include <unistd.h>

#include "bench/support/fresh_vault.hpp"
#include "bench/support/granted_consents.hpp"
#include "bench/support/stored_recording.hpp"
#include "bench/support/worker_coordinator.hpp"
#include "domain/speech/engine_work.hpp"
#include "ondevice/engine/model_coordinator.hpp"
#include "workflow/events/workspace_events.hpp"
#include "workflow/jobs/job_manager.hpp"
#include "services/transcription/transcription_service.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvorin;
using nlohmann::json;

// Each session of this bench names this client and the one media row below, so all jobs share the
// audio that was stored once.
constexpr const char* kClient = "2b8a6c1e-51e4-4c1a-9d3e-0a7b4c2d1e01";
constexpr const char* kMedia = "00000000-0000-4000-8000-000000001000";

// Setup failures end the process through abort, so no benchmark goes on to report a time for a
// half-built workspace.
[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "transcription bench: %s\n", what.c_str());
  std::abort();
}

// The variable is read anew at each call and has to keep its value for the whole run: the tone's
// length, the stored duration, the scripted words and the audio_s counter all come from it. atoi
// turns text that doesn't start with a number into 0.
int seconds() {
  const char* value = std::getenv("TALVORIN_BENCH_SECONDS");
  return value != nullptr ? std::atoi(value) : 7200;
}

// The process id keeps two runs at the same time apart. The directory is made on the first call,
// and later calls return the kept path.
fs::path work_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("talvorin-transcription-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    return d;
  }();
  return dir;
}

const fs::path& recording() {
  static const fs::path path = [] {
    const auto p = work_dir() / "recording.aac";
    const std::string command =
        "ffmpeg -nostdin -loglevel error -y -f lavfi -i 'sine=frequency=440:duration=" + std::to_string(seconds()) +
        "' -af 'volume=0.5' -ac 1 -ar 48000 -c:a aac -b:a 64k " + "-f adts '" + p.string() + "'";
    if (std::system(command.c_str()) != 0) die("ffmpeg could not make the recording");
    return p;
  }();
  return path;
}

// The number is padded to twelve digits, so uuid(2) ends in 000000000002 and the text keeps the 36
// characters of a UUID. The buffer has room for them and the terminator.
std::string uuid(int n) {
  char id[40];
  std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012d", n);
  return id;
}

// The workspace with the recording stored once; each job transcribes a new session of it.
struct Workspace {
  std::shared_ptr<vault::Vault> vault;
  std::shared_ptr<workflow::events::WorkspaceEvents> events = std::make_shared<workflow::events::WorkspaceEvents>();
  // Members are initialised in the order they are declared, so events has to stay above jobs,
  // which is created from it.
  std::shared_ptr<workflow::jobs::JobManager> jobs = workflow::jobs::JobManager::create(events);
  std::shared_ptr<ondevice::engine::ModelCoordinator> coordinator;
  std::shared_ptr<services::transcription::TranscriptionService> service;
  std::uint64_t duration = 0;
  // The last number handed to uuid for a session. The constructor takes 1 and next_session goes on
  // from 2, so no session id comes up twice.
  int sessions = 0;
  int consent_rows = 0;

  // HOME is set before anything else is built, so code that finds the home directory through it,
  // here or in a child process, lands in the work directory. The engine folder must be filled
  // before the coordinator is created on it, and the service comes last because it takes the
  // vault, the coordinator and the jobs.
  Workspace() {
    ::setenv("HOME", work_dir().c_str(), 1);
    vault = std::make_shared<vault::Vault>(work_dir() / "vault", nullptr);
    if (!bench::open_fresh(*vault)) die("the vault did not open");
    const std::string first = uuid(++sessions);
    duration = static_cast<std::uint64_t>(seconds());
    const auto stored =
        bench::store_recorded_session(vault, {kClient, kMedia, first, recording(), duration}, consent_rows);
    if (!stored) die(stored.error());

    const fs::path engine = work_dir() / "engine";
    fs::create_directories(engine);
    // create_symlink fails when the name already exists, so an old link is removed first; removing
    // a missing one is not an error.
    fs::remove(engine / "talvorin-speech");
    fs::create_symlink(TALVORIN_STAND_IN_WORKER, engine / "talvorin-speech");
    const json loaded = {{"type", "loaded"},
                         {"encoderComputeUnits", "cpuOnly"},
                         {"liveEncoderComputeUnits", "cpuOnly"},
                         {"reused", false},
                         {"asrLoadMs", 1},
                         {"diarizerLoadMs", 1},
                         {"computeUnits", "cpuOnly"}};
    const json measurement = {{"preparationMs", 0},     {"lookupMs", 0},        {"ctcMs", 0},
                              {"ctcLoadMs", 0},         {"scoringMs", 0},       {"tokenizerLoads", 0},
                              {"ctcModelLoads", 0},     {"ctcComputations", 0}, {"ctcAudioSeconds", 0},
                              {"ctcEncodedSeconds", 0}, {"ctcAudioFraction", 0}};
    json words = json::array();
    json turns = json::array();
    // One word and one turn go in for every two seconds, 3600 of each for 7200 s. The channel
    // changes every 20 s, after ten turns: i = 0 to 18 give 0, i = 20 to 38 give 1. The bound i +
    // 1 keeps the last turn inside the audio: it starts at 7198 and ends at 7199.5.
    for (int i = 0; i + 1 < seconds(); i += 2) {
      words.push_back({{"text", "word"}, {"start", i}, {"end", i + 0.5}});
      turns.push_back({{"channel", (i / 20) % 2}, {"start", i}, {"end", i + 1.5}});
    }
    const json result = {{"type", "transcribeResult"},
                         {"vocabulary", measurement},
                         {"words", words},
                         {"speakerTurns", turns},
                         {"asrMs", 0},
                         {"diarizeMs", 0},
                         {"computeUnits", "cpuAndNeuralEngine"}};
    // The answers are keyed by the request they reply to, and the whole transcript is sent as the
    // reply to audioEnd. The temporary stream closes at the end of this statement, so the script
    // is complete on disk before the coordinator is created.
    std::ofstream(engine / "script.json") << json{
        {"version", "0.18.3"},
        {"runs", json::array({json::array()})},
        {"answers",
         {{"setVocabulary", {{"reply", json::array({json{{"type", "vocabularyReady"}}})}}},
          {"load", {{"reply", json::array({loaded})}}},
          {"audioEnd",
           {{"reply", json::array({result})}}}}}}.dump();

    coordinator = bench::worker_coordinator(engine, jobs, events, {domain::speech::ModelCapability::Transcription});
    service = services::transcription::TranscriptionService::create(
        {vault, coordinator, jobs, nullptr,
         std::make_shared<services::transcription::TranscriptEdits>(vault, nullptr)});
  }

  // A new session of the stored recording, ready to transcribe.
  std::string next_session() {
    // Only a session row and its consents are added. The row points at the media stored by the
    // constructor, so the cost of a job doesn't include storing audio again.
    const std::string id = uuid(++sessions);
    if (!bench::exec(*vault,
                     "INSERT INTO sessions(id,client_id,media_id,capture_mode,session_type,session_date,"
                     "duration_seconds,status,source_name,created_at,updated_at) VALUES ('" +
                         id + "','" + kClient + "','" + kMedia + "','recorded','Follow-up','2026-01-01'," +
                         std::to_string(duration) + ",'Audio ready','Session recording','t','t');" +
                         bench::granted_consents(kClient, id, consent_rows))) {
      die("a session was not added");
    }
    return id;
  }
};

// Built on first use, so a run filtered down to the ffmpeg benchmark doesn't set up a vault.
Workspace& workspace() {
  static Workspace w;
  return w;
}

void BM_FfmpegDecode(benchmark::State& state) {
  // The command is put together before the timed loop, so making the recording isn't counted.
  // Starting the shell and ffmpeg is, as both happen inside the loop.
  const std::string command = "ffmpeg -nostdin -loglevel error -i '" + recording().string() + "' -f null -";
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
  }
  state.counters["audio_s"] = seconds();
}
// Wall time is the figure to use, since the decoding happens in a child process whose CPU time
// this thread doesn't show. One iteration is one full decode; repetitions give the spread.
BENCHMARK(BM_FfmpegDecode)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_TranscriptionJob(benchmark::State& state) {
  auto& w = workspace();
  for (auto _ : state) {
    // Adding the session is setup, so the clock stands still for it and runs again just before
    // start.
    state.PauseTiming();
    const auto session = w.next_session();
    state.ResumeTiming();
    auto started = w.service->start(session);
    if (!started) {
      state.SkipWithError(started.error().message().c_str());
      break;
    }
    // start returns while the job is still to be followed, so its record is polled. A missing
    // record is tested before its status is read, and failure or cancellation ends the benchmark
    // with the job's detail; other statuses keep the loop waiting.
    while (true) {
      auto record = w.jobs->get(started->id);
      if (record && record->status == workflow::jobs::JobStatus::Completed) break;
      if (!record || record->status == workflow::jobs::JobStatus::Failed ||
          record->status == workflow::jobs::JobStatus::Cancelled) {
        state.SkipWithError(record ? record->detail.c_str() : "the job vanished");
        return;
      }
      // The end of the job is noticed one sleep late at worst, about a millisecond, which is
      // little next to a job over long audio.
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  state.counters["audio_s"] = seconds();
}
BENCHMARK(BM_TranscriptionJob)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
