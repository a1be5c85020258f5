// Final recognition on a real-width random-weight Parakeet model (parakeet_bench.hpp), side by
// side on the same samples: the bare engine call on the whole buffer with every thread, against
// our recogniser (windows, seams, merge) at parallel chunk counts 1, 2, 4 and 8. Counters give
// seconds of audio per second; read the ratios, not the times.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include "parakeet_bench.hpp"

namespace {

using namespace speech::bench;

int threads() { return static_cast<int>(std::clamp(::sysconf(_SC_NPROCESSORS_ONLN), 1L, 64L)); }

void BM_BareEngine(benchmark::State& state) { bare_engine(state, std::size_t(state.range(0)), threads(), false); }

void BM_Recognizer(benchmark::State& state) {
  const auto audio = speech_like(std::size_t(state.range(0)));
  auto models =
      speech::recognition::load_parakeet_file(model().file(), {.threads = threads(), .voice_activity = nullptr});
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
  audio_rate(state, audio.size(), false);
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
