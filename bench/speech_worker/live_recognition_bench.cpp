// Live recognition, side by side on the same samples (60 s of speech-like audio fed in half-second
// batches): the old road, the windowed recogniser on the final recogniser's random-weight Parakeet
// model (parakeet_bench.hpp) at full left context (70 frames), 35 and the shipped 20, with every
// allowed core as the worker gave it, then at the shipped 20 on 2 threads and 1; and the new road,
// the same recogniser on the random-weight vocabulary (CTC) model at real width on 1 thread, as the
// worker runs live drafts, at 20 and 70 frames. Baselines: the bare engine call and our final
// recogniser (k = 1) on the whole buffer, and the vocabulary model's encoder and output layer on it.
// Time is the process's CPU time, every thread's: cpu_s_per_audio_s is the CPU cost of a second of
// audio; read the ratios between the rows. resident_mb is the resident memory a live road added,
// its model loaded.
//
// TALVORIN_BENCH_ENCODER_LAYERS sets the Parakeet depth (24 shipped, 2 unset); the vocabulary
// model's depth follows in the hosted models' proportion (17 of 24, at least 2).
#include <benchmark/benchmark.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>

#include "parakeet_bench.hpp"
#include "recognition/ctc_head.hpp"
#include "recognition/ctc_window_decoder.hpp"
#include "sidecars/speech/tests/ctc_test_model.hpp"
#include "streaming/streaming_recognizer.hpp"

namespace {

using namespace speech::bench;
namespace ctc = speech::recognition::ctc;

// The processors this run may use, as the worker sizes its recogniser (run it under taskset to
// compare core counts).
int allowed_threads() {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return 1;
  return std::clamp(CPU_COUNT(&allowed), 1, 64);
}

// 0 stands for every allowed core.
int threads_of(std::int64_t arg) { return arg > 0 ? int(arg) : allowed_threads(); }

class CtcBenchModel {
 public:
  CtcBenchModel() {
    namespace fs = std::filesystem;
    file_ = fs::temp_directory_path() / ("talvorin-ctc-bench-" + std::to_string(::getpid())) /
            std::string(ctc::kCtcModelFile);
    const char* layers = std::getenv("TALVORIN_BENCH_ENCODER_LAYERS");
    const int parakeet_layers = layers ? std::clamp(std::atoi(layers), 1, 24) : 2;
    auto shape = speech::testing::real_width_ctc_shape();
    shape.settings.layers = std::max(2, (parakeet_layers * 17 + 12) / 24);
    speech::testing::write_ctc_model(file_, shape);
  }
  ~CtcBenchModel() {
    std::error_code ec;
    std::filesystem::remove_all(file_.parent_path(), ec);
  }
  const std::filesystem::path& file() const { return file_; }

 private:
  std::filesystem::path file_;
};

CtcBenchModel& ctc_model() {
  static CtcBenchModel instance;
  return instance;
}

// Resident memory of the process in MB, to show what a road's model and decoder hold.
double resident_mb() {
  long pages = 0, resident = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return double(resident) * double(::sysconf(_SC_PAGESIZE)) / 1e6;
}

// Feeds the audio as capture delivers it and decodes as the worker does after each batch;
// `resident_before` is read before the road's model was loaded.
void run_live(benchmark::State& state, const std::shared_ptr<speech::recognition::WindowDecoder>& decoder,
              std::int64_t left_frames, double resident_before) {
  const auto audio = speech_like(std::size_t(state.range(0)));
  const speech::streaming::StreamingGeometry geometry{.left_frames = left_frames};
  constexpr std::size_t kBatch = 8'000;
  std::size_t tokens = 0;
  for (auto _ : state) {
    speech::streaming::StreamingRecognizer recognizer(decoder, geometry);
    for (std::size_t at = 0; at < audio.size(); at += kBatch) {
      if (!recognizer.append(std::span(audio).subspan(at, std::min(kBatch, audio.size() - at))) ||
          !recognizer.process({}))
        return state.SkipWithError("live recognition failed");
    }
    if (!recognizer.finish({})) return state.SkipWithError("live recognition failed");
    tokens += recognizer.take_new_tokens().size();
  }
  audio_rate(state, audio.size(), true);
  state.counters["tokens"] = double(tokens) / double(state.iterations());
  state.counters["resident_mb"] = resident_mb() - resident_before;
}

void BM_BareEngine(benchmark::State& state) {
  bare_engine(state, std::size_t(state.range(0)), allowed_threads(), true);
}

void BM_WholeBuffer(benchmark::State& state) {
  const auto audio = speech_like(std::size_t(state.range(0)));
  auto models = speech::recognition::load_parakeet_file(model().file(),
                                                        {.threads = allowed_threads(), .voice_activity = nullptr});
  if (!models) return state.SkipWithError("the model did not load");
  auto recognizer = (*models)->make_recognizer(1);
  for (auto _ : state) {
    auto tokens = (*recognizer)->recognize(audio, {}, {});
    if (!tokens) state.SkipWithError("recognition failed");
    benchmark::DoNotOptimize(tokens);
  }
  audio_rate(state, audio.size(), true);
}

// Old road: arguments are seconds, left frames and threads (0: every allowed core).
void BM_LiveFinalModel(benchmark::State& state) {
  model();  // written before the reading
  const double before = resident_mb();
  auto models = speech::recognition::load_parakeet_file(
      model().file(), {.threads = threads_of(state.range(2)), .voice_activity = nullptr});
  if (!models) return state.SkipWithError("the model did not load");
  auto decoder = (*models)->window_decoder();
  if (!decoder) return state.SkipWithError("no window decoder");
  run_live(state, *decoder, state.range(1), before);
}

// New road: the same arguments.
void BM_LiveVocabularyModel(benchmark::State& state) {
  ctc_model();  // written before the reading
  const double before = resident_mb();
  speech::frames::ModelPaths paths;
  paths.ctc_dir = ctc_model().file().parent_path().string();
  ctc::SharedModelFile files;
  auto decoder = ctc::load_ctc_window_decoder(paths, threads_of(state.range(2)), files);
  if (!decoder) return state.SkipWithError("the vocabulary model did not load");
  run_live(state, *decoder, state.range(1), before);
}

// The vocabulary model's encoder and output layer once over the whole buffer, in its 30 s pieces.
void BM_VocabularyModelWholeBuffer(benchmark::State& state) {
  const auto audio = speech_like(std::size_t(state.range(0)));
  auto model = ctc::read_ctc_model_file(ctc_model().file());
  if (!model) return state.SkipWithError("the vocabulary model did not load");
  const int threads = threads_of(state.range(1));
  ctc::FastConformerEncoder encoder(*model, threads);
  ctc::CtcHead head(*model, threads);
  for (auto _ : state) {
    auto encoded = encoder.encode(audio, {});
    if (!encoded) return state.SkipWithError("encoding failed");
    auto rows = head.log_probs(encoded->values, encoded->frames, {});
    if (!rows) return state.SkipWithError("the output layer failed");
    benchmark::DoNotOptimize(rows);
  }
  audio_rate(state, audio.size(), true);
}

// The new road's rows first: they are short, and a loaded machine stretches the old road's.
BENCHMARK(BM_VocabularyModelWholeBuffer)
    ->Args({60, 1})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_LiveVocabularyModel)
    ->Args({60, 20, 1})
    ->Args({60, 70, 1})
    ->Args({60, 20, 2})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();
BENCHMARK(BM_BareEngine)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();
BENCHMARK(BM_WholeBuffer)->Arg(60)->Unit(benchmark::kSecond)->Iterations(1)->MeasureProcessCPUTime();
BENCHMARK(BM_LiveFinalModel)
    ->Args({60, 20, 0})
    ->Args({60, 20, 1})
    ->Args({60, 20, 2})
    ->Args({60, 35, 0})
    ->Args({60, 70, 0})
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
