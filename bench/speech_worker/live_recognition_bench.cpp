// Live recognition on a real-width random-weight Parakeet model (two encoder layers unless set below, tokens at a
// speech-like rate), side by side on the same samples: the bare engine call on the whole buffer,
// our final recogniser on it (k = 1), and the windowed live recogniser fed in half-second batches
// with the full left context of 70 frames, 35, and the shipped 20. Time is the process's CPU time, so
// audio_s_per_s is seconds of audio per CPU second and cpu_s_per_audio_s its inverse, the CPU
// cost of a second of audio; read the ratios between the rows. TALVORIN_BENCH_ENCODER_LAYERS sets
// the encoder's depth (the shipped model has 24 layers; 2 keeps a routine run short).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <random>

#include "parakeet.h"
#include "parakeet_recognizer.hpp"
#include "parakeet_test_model.hpp"
#include "streaming_recognizer.hpp"

namespace {

namespace fs = std::filesystem;

struct BenchModel {
  BenchModel() {
    file = fs::temp_directory_path() / ("talvorin-live-bench-" + std::to_string(::getpid())) /
           std::string(speech::kParakeetModelFile);
    const char* layers = std::getenv("TALVORIN_BENCH_ENCODER_LAYERS");
    auto shape = speech::testing::real_width_parakeet_shape(layers ? std::clamp(std::atoi(layers), 1, 24) : 2);
    shape.blank_bias = 6.0F;
    speech::testing::write_parakeet_model(file, shape);
  }
  ~BenchModel() {
    std::error_code ec;
    fs::remove_all(file.parent_path(), ec);
  }
  fs::path file;
};

BenchModel& model() {
  static BenchModel instance;
  return instance;
}

// The processors this run may use, as the worker sizes its recogniser (run it under taskset to
// compare core counts).
int threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return std::clamp(CPU_COUNT(&allowed), 1, 64);
}

std::vector<float> speech_like(std::size_t seconds) {
  std::mt19937 random(4);
  std::normal_distribution<float> d(0.0F, 0.05F);
  std::vector<float> out(seconds * 16'000);
  double phase = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    phase += 2 * 3.14159265358979 * (220 + 120 * std::sin(double(i) / 7'000)) / 16'000;
    const bool pause = (i / 4'000) % 9 == 0;
    out[i] = std::clamp(d(random) + (pause ? 0.0F : 0.3F * float(std::sin(phase))), -1.0F, 1.0F);
  }
  return out;
}

void audio_rate(benchmark::State& state, std::size_t samples) {
  const double audio_seconds = double(samples) / 16'000.0 * double(state.iterations());
  state.counters["audio_s_per_s"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
  state.counters["cpu_s_per_audio_s"] =
      benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_BareEngine(benchmark::State& state) {
  const auto audio = speech_like(std::size_t(state.range(0)));
  auto params = parakeet_context_default_params();
  params.use_gpu = false;
  parakeet_context* context = parakeet_init_from_file_with_params_no_state(model().file.c_str(), params);
  if (!context) return state.SkipWithError("the model did not load");
  parakeet_state* engine_state = parakeet_init_state(context);
  auto full = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
  full.n_threads = threads();
  for (auto _ : state) {
    if (parakeet_full_with_state(context, engine_state, full, audio.data(), int(audio.size())) != 0)
      state.SkipWithError("the engine failed");
  }
  audio_rate(state, audio.size());
  parakeet_free_state(engine_state);
  parakeet_free(context);
}

void BM_WholeBuffer(benchmark::State& state) {
  const auto audio = speech_like(std::size_t(state.range(0)));
  auto models = speech::load_parakeet_file(model().file, {.threads = threads(), .voice_activity = nullptr});
  if (!models) return state.SkipWithError("the model did not load");
  auto recognizer = (*models)->make_recognizer(1);
  for (auto _ : state) {
    auto tokens = (*recognizer)->recognize(audio, {}, {});
    if (!tokens) state.SkipWithError("recognition failed");
    benchmark::DoNotOptimize(tokens);
  }
  audio_rate(state, audio.size());
}

void BM_Live(benchmark::State& state) {
  const auto audio = speech_like(std::size_t(state.range(0)));
  auto models = speech::load_parakeet_file(model().file, {.threads = threads(), .voice_activity = nullptr});
  if (!models) return state.SkipWithError("the model did not load");
  auto decoder = (*models)->window_decoder();
  if (!decoder) return state.SkipWithError("no window decoder");
  const speech::StreamingGeometry geometry{.left_frames = state.range(1)};
  constexpr std::size_t kBatch = 8'000;
  for (auto _ : state) {
    speech::StreamingRecognizer recognizer(*decoder, geometry);
    for (std::size_t at = 0; at < audio.size(); at += kBatch) {
      if (!recognizer.append(std::span(audio).subspan(at, std::min(kBatch, audio.size() - at))) ||
          !recognizer.process({}))
        return state.SkipWithError("live recognition failed");
    }
    if (!recognizer.finish({})) return state.SkipWithError("live recognition failed");
    benchmark::DoNotOptimize(recognizer.take_new_tokens());
  }
  audio_rate(state, audio.size());
}

BENCHMARK(BM_BareEngine)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();
BENCHMARK(BM_WholeBuffer)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();
BENCHMARK(BM_Live)->ArgsProduct({{60}, {70, 35, 20}})->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
