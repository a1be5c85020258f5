// Final recognition on a real-width random-weight Parakeet model (two encoder layers), side by
// side on the same samples: the bare engine call on the whole buffer with every thread, against
// our recogniser (windows, seams, merge) at parallel chunk counts 1, 2, 4 and 8. Counters give
// seconds of audio per second; read the ratios, not the times.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <random>

#include "parakeet.h"
#include "parakeet_recognizer.hpp"
#include "parakeet_test_model.hpp"

namespace {

namespace fs = std::filesystem;

struct BenchModel {
  BenchModel() {
    file = fs::temp_directory_path() / ("talvorin-parakeet-bench-" + std::to_string(::getpid())) /
           std::string(speech::kParakeetModelFile);
    speech::testing::write_parakeet_model(file, speech::testing::real_width_parakeet_shape(2));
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

int threads() { return static_cast<int>(std::clamp(::sysconf(_SC_NPROCESSORS_ONLN), 1L, 64L)); }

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
  state.counters["audio_s_per_s"] =
      benchmark::Counter(double(samples) / 16'000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_BareEngine(benchmark::State& state) {
  const auto audio = speech_like(std::size_t(state.range(0)));
  auto params = parakeet_context_default_params();
  params.use_gpu = false;
  parakeet_context* context = parakeet_init_from_file_with_params_no_state(model().file.c_str(), params);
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

void BM_Recognizer(benchmark::State& state) {
  const auto audio = speech_like(std::size_t(state.range(0)));
  auto models = speech::load_parakeet_file(model().file, {.threads = threads(), .voice_activity = nullptr});
  if (!models) {
    state.SkipWithError("the model did not load");
    return;
  }
  auto recognizer = (*models)->make_recognizer(int(state.range(1)));
  for (auto _ : state) {
    auto tokens = (*recognizer)->recognize(audio, {}, {});
    if (!tokens) state.SkipWithError("recognition failed");
    benchmark::DoNotOptimize(tokens);
  }
  audio_rate(state, audio.size());
}

// A minute, and the ten minutes the recogniser is judged on.
BENCHMARK(BM_BareEngine)->Arg(60)->Arg(600)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
BENCHMARK(BM_Recognizer)
    ->ArgsProduct({{60, 600}, {1, 2, 4, 8}})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
