// Voice vectors on a full-size random-weight speaker model, side by side: the filterbank alone,
// the network on a loaded model (one thread against the worker's share of the cores), and a request's whole work (the
// model is loaded for every voice.embed). Counters give seconds of audio per second; read the ratios, not the times.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cmath>
#include <random>

#include "frames/allowed_processors.hpp"
#include "sidecars/speech/tests/campplus_test_model.hpp"
#include "speaker/speaker_fbank.hpp"
#include "speaker/speaker_model.hpp"

namespace {

namespace fs = std::filesystem;
using speech::speaker::SpeakerModel;

struct BenchModel {
  BenchModel() {
    file = fs::temp_directory_path() / ("talvorin-speaker-bench-" + std::to_string(::getpid())) / "campplus.gguf";
    speech::testing::write_campplus_model(file);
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

int threads() { return std::clamp(speech::frames::allowed_processors() / 2, 1, 8); }

std::vector<float> span(std::size_t seconds) {
  std::mt19937 random(4);
  std::normal_distribution<float> d(0.0F, 0.1F);
  std::vector<float> out(seconds * 16'000);
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = std::clamp(d(random) + 0.3F * float(std::sin(0.04 * double(i))), -1.0F, 1.0F);
  return out;
}

void audio_rate(benchmark::State& state, std::size_t samples) {
  state.counters["audio_s_per_s"] =
      benchmark::Counter(double(samples) / 16'000.0 * double(state.iterations()), benchmark::Counter::kIsRate);
}

void BM_Filterbank(benchmark::State& state) {
  const auto audio = span(std::size_t(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(speech::speaker::speaker_fbank(audio));
  audio_rate(state, audio.size());
}

void BM_EmbedLoaded(benchmark::State& state) {
  const auto audio = span(std::size_t(state.range(0)));
  auto loaded = SpeakerModel::load(model().file, state.range(1) > 0 ? int(state.range(1)) : threads());
  if (!loaded) return state.SkipWithError(loaded.error().message.c_str());
  for (auto _ : state) benchmark::DoNotOptimize((*loaded)->embed(audio));
  audio_rate(state, audio.size());
}

void BM_LoadAndEmbed(benchmark::State& state) {
  const auto audio = span(std::size_t(state.range(0)));
  for (auto _ : state) {
    auto loaded = SpeakerModel::load(model().file, threads());
    if (!loaded) return state.SkipWithError(loaded.error().message.c_str());
    benchmark::DoNotOptimize((*loaded)->embed(audio));
  }
  audio_rate(state, audio.size());
}

BENCHMARK(BM_Filterbank)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_EmbedLoaded)
    ->Args({2, 1})
    ->Args({2, 0})
    ->Args({10, 1})
    ->Args({10, 0})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LoadAndEmbed)->Arg(2)->Arg(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
