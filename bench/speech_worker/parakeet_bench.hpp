// What the recognition benchmarks share: a real-width random-weight Parakeet model written once per
// run, speech-like audio, the bare engine call on a whole buffer (the baseline both are read
// against), and the audio-rate counters. TALVORIN_BENCH_ENCODER_LAYERS sets the encoder's depth
// (the shipped model has 24 layers; 2 keeps a routine run short), TALVORIN_BENCH_PARAKEET_TYPE its
// matrices' layout: q8_0 (the shipped file's, the default), f16 or q4_k (the hosted alternatives),
// TALVORIN_BENCH_BLANK_BIAS how much likelier the blank is than on random weights (6 unless a
// benchmark sets another: few tokens; the recognition benchmark sets 0). TALVORIN_BENCH_CPU_VARIANT
// names the CPU variant to load ("zen4", "haswell" ...) instead of the one the worker would choose.
// Thread safety: a benchmark binary runs one benchmark at a time.
#pragma once

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "compute/cpu_backend.hpp"
#include "parakeet.h"
#include "recognition/parakeet_recognizer.hpp"
#include "sidecars/speech/tests/parakeet_test_model.hpp"

namespace speech::bench {

class BenchModel {
 public:
  BenchModel() {
    namespace fs = std::filesystem;
    file_ = fs::temp_directory_path() / ("talvorin-parakeet-bench-" + std::to_string(::getpid())) /
            std::string(recognition::kParakeetModelFile);
    const char* layers = std::getenv("TALVORIN_BENCH_ENCODER_LAYERS");
    auto shape = testing::real_width_parakeet_shape(layers ? std::clamp(std::atoi(layers), 1, 24) : 2);
    const char* bias = std::getenv("TALVORIN_BENCH_BLANK_BIAS");
    shape.blank_bias = bias ? float(std::atof(bias)) : 6.0F;
    shape.file_type = file_type();
    testing::write_parakeet_model(file_, shape);
  }
  ~BenchModel() {
    std::error_code ec;
    std::filesystem::remove_all(file_.parent_path(), ec);
  }
  const std::filesystem::path& file() const { return file_; }
  static std::int32_t file_type() {
    const char* name = std::getenv("TALVORIN_BENCH_PARAKEET_TYPE");
    const std::string type = name ? name : "q8_0";
    return type == "f16" ? GGML_FTYPE_MOSTLY_F16 : type == "q4_k" ? GGML_FTYPE_MOSTLY_Q4_K : GGML_FTYPE_MOSTLY_Q8_0;
  }

 private:
  std::filesystem::path file_;
};

inline BenchModel& model() {
  static BenchModel instance;
  return instance;
}

// A tone gliding around speech pitch under noise, with a pause every few seconds.
inline std::vector<float> speech_like(std::size_t seconds) {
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

// Seconds of audio per second of the benchmark's clock; where that clock is CPU time, also its
// inverse, the CPU cost of a second of audio.
inline void audio_rate(benchmark::State& state, std::size_t samples, bool cpu_clock) {
  const double audio_seconds = double(samples) / 16'000.0 * double(state.iterations());
  state.counters["audio_s_per_s"] = benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate);
  if (cpu_clock) {
    state.counters["cpu_s_per_audio_s"] =
        benchmark::Counter(audio_seconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  }
}

// The benchmark's model loaded for the CPU with one state of its own.
struct CpuEngine {
  parakeet_context* context = nullptr;
  parakeet_state* state = nullptr;
  CpuEngine() = default;
  CpuEngine(const CpuEngine&) = delete;
  CpuEngine& operator=(const CpuEngine&) = delete;
  ~CpuEngine() {
    if (state) parakeet_free_state(state);
    if (context) parakeet_free(context);
  }
};

// The CPU kernels TALVORIN_BENCH_CPU_VARIANT names, else the worker's own choice; false when they
// cannot be loaded.
inline bool load_bench_cpu() {
  const char* forced = std::getenv("TALVORIN_BENCH_CPU_VARIANT");
  if (forced != nullptr && *forced != '\0') return bool(speech::compute::load_cpu_variant(forced));
  return bool(speech::compute::load_cpu_backend());
}

// None, and the benchmark skipped with the reason, when this processor has no CPU kernels or the
// model does not load.
inline std::unique_ptr<CpuEngine> open_cpu_engine(benchmark::State& state) {
  if (!load_bench_cpu()) {
    state.SkipWithError("no CPU kernels for this processor");
    return nullptr;
  }
  auto params = parakeet_context_default_params();
  params.use_gpu = false;
  auto engine = std::make_unique<CpuEngine>();
  engine->context = parakeet_init_from_file_with_params_no_state(model().file().c_str(), params);
  if (!engine->context) {
    state.SkipWithError("the model did not load");
    return nullptr;
  }
  engine->state = parakeet_init_state(engine->context);
  return engine;
}

// The engine's own whole-buffer call on `seconds` of audio with `threads` threads.
inline void bare_engine(benchmark::State& state, std::size_t seconds, int threads, bool cpu_clock) {
  const auto audio = speech_like(seconds);
  const auto engine = open_cpu_engine(state);
  if (!engine) return;
  auto full = parakeet_full_default_params(PARAKEET_SAMPLING_GREEDY);
  full.n_threads = threads;
  for (auto _ : state) {
    if (parakeet_full_with_state(engine->context, engine->state, full, audio.data(), int(audio.size())) != 0)
      state.SkipWithError("the engine failed");
  }
  audio_rate(state, audio.size(), cpu_clock);
}

}  // namespace speech::bench
