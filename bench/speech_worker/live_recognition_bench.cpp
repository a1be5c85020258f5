// Live recognition on a real-width random-weight Parakeet model (parakeet_bench.hpp), side by
// side on the same samples: the bare engine call on the whole buffer, our final recogniser on it
// (k = 1), and the windowed live recogniser fed in half-second batches with the full left context
// of 70 frames, 35, and the shipped 20. Time is the process's CPU time, so audio_s_per_s is seconds
// of audio per CPU second and cpu_s_per_audio_s its inverse, the CPU cost of a second of audio;
// read the ratios between the rows.
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include "parakeet_bench.hpp"
#include "streaming/streaming_recognizer.hpp"

namespace {

using namespace speech::bench;

// The processors this run may use, as the worker sizes its recogniser (run it under taskset to
// compare core counts).
int threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return std::clamp(CPU_COUNT(&allowed), 1, 64);
}

void BM_BareEngine(benchmark::State& state) { bare_engine(state, std::size_t(state.range(0)), threads(), true); }

void BM_WholeBuffer(benchmark::State& state) {
  const auto audio = speech_like(std::size_t(state.range(0)));
  auto models =
      speech::recognition::load_parakeet_file(model().file(), {.threads = threads(), .voice_activity = nullptr});
  if (!models) return state.SkipWithError("the model did not load");
  auto recognizer = (*models)->make_recognizer(1);
  for (auto _ : state) {
    auto tokens = (*recognizer)->recognize(audio, {}, {});
    if (!tokens) state.SkipWithError("recognition failed");
    benchmark::DoNotOptimize(tokens);
  }
  audio_rate(state, audio.size(), true);
}

void BM_Live(benchmark::State& state) {
  const auto audio = speech_like(std::size_t(state.range(0)));
  auto models =
      speech::recognition::load_parakeet_file(model().file(), {.threads = threads(), .voice_activity = nullptr});
  if (!models) return state.SkipWithError("the model did not load");
  auto decoder = (*models)->window_decoder();
  if (!decoder) return state.SkipWithError("no window decoder");
  const speech::streaming::StreamingGeometry geometry{.left_frames = state.range(1)};
  constexpr std::size_t kBatch = 8'000;
  for (auto _ : state) {
    speech::streaming::StreamingRecognizer recognizer(*decoder, geometry);
    for (std::size_t at = 0; at < audio.size(); at += kBatch) {
      if (!recognizer.append(std::span(audio).subspan(at, std::min(kBatch, audio.size() - at))) ||
          !recognizer.process({}))
        return state.SkipWithError("live recognition failed");
    }
    if (!recognizer.finish({})) return state.SkipWithError("live recognition failed");
    benchmark::DoNotOptimize(recognizer.take_new_tokens());
  }
  audio_rate(state, audio.size(), true);
}

BENCHMARK(BM_BareEngine)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();
BENCHMARK(BM_WholeBuffer)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();
BENCHMARK(BM_Live)->ArgsProduct({{60}, {70, 35, 20}})->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
