// Final recognition on a real-width random-weight Parakeet model (parakeet_bench.hpp), side by
// side on the same samples, at parallel chunk counts k of 1, 2, 4 and 8 (3 and 6 for six cores):
// - BM_BareWindows, the baseline: the bare engine call on exactly the windows our recogniser
//   plans, k engine states side by side with the recogniser's threads each, nothing else;
// - BM_Recognizer: our recogniser (windows, seams, merge, gap repairs, token records);
// - BM_BareEngine: the engine's own whole-buffer call with every thread, for reference.
// Threads come from the process's affinity mask. Counters give seconds of audio per second; the
// ratio recogniser/bare on the same windows is printed at the end. Read the ratios, not the times:
// the encoder has 2 layers unless TALVORIN_BENCH_ENCODER_LAYERS says otherwise, so only a run at 24
// is the product's rate. The blank gets no extra weight (TALVORIN_BENCH_BLANK_BIAS), so the decoder
// emits tokens and the seams need repairs, as on the road.
// TALVORIN_BENCH_AUDIO names a recording (any file ffmpeg reads; the whole-road bench keeps its own
// with TALVORIN_BENCH_KEEP_RECORDING) for the window cases to recognise instead of the synthetic
// audio, its first seconds as each case asks, with its windows planned on the Silero detector as the worker plans
// them: the bare windows on the road's own file, k and threads.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <sys/resource.h>
#include <unistd.h>
#include <map>
#include <thread>
#include <utility>

#include "compute/cpu_backend.hpp"
#include "frames/allowed_processors.hpp"
#include "parakeet_bench.hpp"
#include "recognition/recognition_windows.hpp"
#include "bench/support/decoded_audio.hpp"
#include "sidecars/speech/tests/silero_vad_conversion.hpp"
#include "speaker/silero_voice_activity.hpp"

namespace {

using namespace speech::bench;

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "recognition bench: %s\n", what.c_str());
  std::abort();
}

// The recording TALVORIN_BENCH_AUDIO names, decoded once to 16 kHz mono; empty when none is named.
const std::vector<float>& named_recording() {
  static const std::vector<float> samples = [] {
    const char* file = std::getenv("TALVORIN_BENCH_AUDIO");
    if (file == nullptr) return std::vector<float>{};
    auto decoded = talvorin::bench::decoded_16k_mono(file);
    if (decoded.empty()) die("ffmpeg could not decode " + std::string(file) + " (a name with a quote is refused)");
    return decoded;
  }();
  return samples;
}

// `seconds` of the named recording, or of the synthetic audio when none is named.
std::vector<float> bench_audio(std::size_t seconds) {
  const auto& named = named_recording();
  if (named.empty()) return speech_like(seconds);
  if (named.size() < seconds * 16'000)
    die("the recording is shorter than the case's " + std::to_string(seconds) + " s");
  return {named.begin(), named.begin() + std::ptrdiff_t(seconds * 16'000)};
}

// The worker's detector for a named recording; none for the synthetic audio, whose windows are
// planned without it.
std::shared_ptr<speech::recognition::VoiceActivity> bench_voice_activity() {
  static const std::shared_ptr<speech::recognition::VoiceActivity> detector = [] {
    std::shared_ptr<speech::recognition::VoiceActivity> out;
    if (named_recording().empty()) return out;
    const char* onnx = std::getenv("TALVORIN_SILERO_ONNX");
    if (onnx == nullptr) onnx = TALVORIN_SILERO_ONNX_DEFAULT;
    if (!std::filesystem::exists(onnx)) die("the pinned Silero weights are missing: run scripts/bootstrap");
    const auto file = model().file().parent_path() / "silero.bin";
    speech::testing::convert_silero_onnx(onnx, file);
    auto loaded = speech::speaker::load_silero_voice_activity(file);
    if (!loaded) die("the voice activity model did not load");
    out = *loaded;
    return out;
  }();
  return detector;
}

int threads() { return std::clamp(speech::frames::allowed_processors(), 1, 64); }

// Wall seconds per case, keyed by (seconds of audio, k).
std::map<std::pair<long, long>, double>& bare_seconds() {
  static std::map<std::pair<long, long>, double> m;
  return m;
}
std::map<std::pair<long, long>, double>& recognizer_seconds() {
  static std::map<std::pair<long, long>, double> m;
  return m;
}

// The process's resident memory in MB: what each engine state costs beside the shared weights.
double resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* f = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(f, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(f);
  }
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// CPU seconds of every thread of the process so far.
double process_cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  const auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

void BM_BareEngine(benchmark::State& state) { bare_engine(state, std::size_t(state.range(0)), threads(), false); }

void BM_BareWindows(benchmark::State& state) {
  const auto audio = bench_audio(std::size_t(state.range(0)));
  const int k = int(state.range(1));
  auto windows = speech::recognition::plan_windows(audio, bench_voice_activity().get(), {});
  if (!windows) return state.SkipWithError("the windows could not be planned");
  if (!speech::bench::load_bench_cpu()) return state.SkipWithError("no CPU kernels for this processor");
  auto params = parakeet_context_default_params();
  params.use_gpu = false;
  parakeet_context* context = parakeet_init_from_file_with_params_no_state(model().file().c_str(), params);
  if (!context) return state.SkipWithError("the model did not load");
  std::vector<parakeet_state*> states;
  for (int i = 0; i < k; ++i) states.push_back(parakeet_init_state(context));
  auto full = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
  full.n_threads = speech::recognition::threads_per_window(threads(), k);
  full.no_context = true;
  std::atomic<bool> failed{false};
  double wall = 0;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::atomic<std::size_t> next{0};
    auto work = [&](parakeet_state* s) {
      for (std::size_t i; (i = next.fetch_add(1)) < windows->size();) {
        const auto& w = (*windows)[i];
        if (parakeet_full_with_state(context, s, full, audio.data() + w.begin, int(w.size())) != 0) failed = true;
      }
    };
    {
      std::vector<std::jthread> pool;
      for (int i = 1; i < k; ++i) pool.emplace_back(work, states[std::size_t(i)]);
      work(states.front());
    }
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  if (failed) state.SkipWithError("the engine failed");
  bare_seconds()[{state.range(0), k}] = wall / double(state.iterations());
  state.counters["windows"] = double(windows->size());
  // One thread a window at k = cores: a window's own time however the windows fall into rounds, so
  // k windows side by side read against one alone show what they cost each other.
  state.counters["cpu_s_per_window"] =
      (process_cpu_seconds() - cpu_before) / double(state.iterations()) / double(windows->size());
  state.counters["threads_per_window"] = full.n_threads;
  audio_rate(state, audio.size(), false);
  for (auto* s : states) parakeet_free_state(s);
  parakeet_free(context);
}

void BM_Recognizer(benchmark::State& state) {
  const auto audio = bench_audio(std::size_t(state.range(0)));
  auto models = speech::recognition::load_parakeet_file(
      model().file(), {.threads = threads(), .voice_activity = bench_voice_activity()});
  if (!models) {
    state.SkipWithError("the model did not load");
    return;
  }
  const double before = resident_mb();
  auto recognizer = (*models)->make_recognizer(int(state.range(1)));
  if (!recognizer) return state.SkipWithError("the recogniser could not be made");

  double wall = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto tokens = (*recognizer)->recognize(audio, {}, {});
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (!tokens) return state.SkipWithError("recognition failed");
    state.counters["tokens_per_audio_s"] = double(tokens->size()) / (double(audio.size()) / 16'000.0);
  }
  // The states take their working memory on their first window.
  state.counters["state_mb"] = (resident_mb() - before) / double(state.range(1));
  recognizer_seconds()[{state.range(0), state.range(1)}] = wall / double(state.iterations());
  audio_rate(state, audio.size(), false);
}

// One window of the road's length (its fifty minutes fall into 116 windows of 27.84 s, 349 encoder
// frames), one engine call with the affinity's threads: a window's CPU seconds, to read a change to
// the encoder against its baseline pair by pair on one core.
void BM_RoadWindow(benchmark::State& state) {
  constexpr std::size_t kRoadWindowSamples = 445'440;
  auto audio = bench_audio(28);
  audio.resize(kRoadWindowSamples);
  const auto engine = open_cpu_engine(state);
  if (!engine) return;
  parakeet_context* context = engine->context;
  parakeet_state* engine_state = engine->state;
  auto full = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
  full.n_threads = threads();
  full.no_context = true;
  // The first call takes the state's working memory; it is not counted.
  bool failed = parakeet_full_with_state(context, engine_state, full, audio.data(), int(audio.size())) != 0;
  const double cpu_before = process_cpu_seconds();
  for (auto _ : state) {
    if (parakeet_full_with_state(context, engine_state, full, audio.data(), int(audio.size())) != 0) failed = true;
  }
  if (failed) state.SkipWithError("the engine failed");
  state.counters["cpu_s_per_window"] = (process_cpu_seconds() - cpu_before) / double(state.iterations());
  audio_rate(state, audio.size(), false);
}

// A minute, and the ten minutes the recogniser is judged on; the baseline and the recogniser one
// after the other at each size and k, so both meet the same load.
void cases(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime(); }
BENCHMARK(BM_BareEngine)->Arg(60)->Apply(cases);
BENCHMARK(BM_RoadWindow)->Unit(benchmark::kSecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_BareWindows)->Args({60, 1})->Apply(cases);
BENCHMARK(BM_Recognizer)->Args({60, 1})->Apply(cases);
// Two minutes (5 windows) at k = 2, 4 and 8: a sweep that still finishes on a loaded machine
// (`--benchmark_filter=/120/`).
BENCHMARK(BM_BareWindows)->Args({120, 2})->Apply(cases);
BENCHMARK(BM_Recognizer)->Args({120, 2})->Apply(cases);
BENCHMARK(BM_BareWindows)->Args({120, 4})->Apply(cases);
BENCHMARK(BM_Recognizer)->Args({120, 4})->Apply(cases);
BENCHMARK(BM_BareWindows)->Args({120, 8})->Apply(cases);
BENCHMARK(BM_Recognizer)->Args({120, 8})->Apply(cases);
BENCHMARK(BM_BareWindows)->Args({600, 1})->Apply(cases);
BENCHMARK(BM_Recognizer)->Args({600, 1})->Apply(cases);
BENCHMARK(BM_BareWindows)->Args({600, 2})->Apply(cases);
BENCHMARK(BM_Recognizer)->Args({600, 2})->Apply(cases);
BENCHMARK(BM_BareWindows)->Args({600, 4})->Apply(cases);
BENCHMARK(BM_Recognizer)->Args({600, 4})->Apply(cases);
BENCHMARK(BM_BareWindows)->Args({600, 8})->Apply(cases);
BENCHMARK(BM_Recognizer)->Args({600, 8})->Apply(cases);
// The whole road's fifty minutes at k = 8 (`--benchmark_filter=/3000/`, with the road's own recording
// in TALVORIN_BENCH_AUDIO): the road's transcript against the bare windows on all of the same file.
BENCHMARK(BM_BareWindows)->Args({3000, 8})->Apply(cases);
BENCHMARK(BM_Recognizer)->Args({3000, 8})->Apply(cases);
// Six-core machines: three windows of two threads, six of one.
BENCHMARK(BM_BareWindows)->Args({600, 3})->Apply(cases);
BENCHMARK(BM_Recognizer)->Args({600, 3})->Apply(cases);
BENCHMARK(BM_BareWindows)->Args({600, 6})->Apply(cases);
BENCHMARK(BM_Recognizer)->Args({600, 6})->Apply(cases);

}  // namespace

int main(int argc, char** argv) {
  // No extra blank weight unless asked: random weights then give a token on most decoder steps, as
  // on the whole road, so the decoder's per-token steps and the seam repairs are measured too.
  ::setenv("TALVORIN_BENCH_BLANK_BIAS", "0", 0);
  if (!speech::bench::load_bench_cpu()) die("the CPU kernels asked for do not load");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  const char* layers = std::getenv("TALVORIN_BENCH_ENCODER_LAYERS");
  std::printf(
      "\nCPU variant %s, threads %d (affinity mask), matrices in ggml file type %d, %s encoder layers%s, blank bias "
      "%s\n",
      speech::compute::cpu_variant().c_str(), threads(), BenchModel::file_type(), layers ? layers : "2",
      layers ? "" : " (the shipped model has 24: TALVORIN_BENCH_ENCODER_LAYERS=24)",
      std::getenv("TALVORIN_BENCH_BLANK_BIAS"));
  for (const auto& [key, ours] : recognizer_seconds()) {
    const auto bare = bare_seconds().find(key);
    if (bare == bare_seconds().end() || bare->second <= 0) continue;
    std::printf("%4ld s k=%ld  recogniser %7.2f s  bare on the same windows %7.2f s  ratio %.3f\n", key.first,
                key.second, ours, bare->second, ours / bare->second);
  }
  return 0;
}
