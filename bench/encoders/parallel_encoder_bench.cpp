// The parallel import encoder on eight workers against one `ffmpeg -c:a aac` process, on the
// same generated source (10 minutes, 48 kHz mono). Run by hand; the ratio of the two times
// is the import's speed-up, the ratio of their `cpu_s` (this process and its reaped children,
// per encode) the import's CPU cost; `load_1m` is the machine's load average at the end.
// Then one `--encode` worker against one ffmpeg process at each common input rate (2 minutes
// of the same tone at that rate, stored as 48 kHz AAC by both): compare pairs with equal rates.
// Interleave repetitions on a busy machine:
//   recording_encoder_bench --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true
// TALVORIN_SPEECH_BIN names the worker (default: the build's own).
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <map>
#include <numbers>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "bench/support/load_average.hpp"
#include "ondevice/encoders/encoder.hpp"
#include "ondevice/encoders/parallel_encoder.hpp"
#include "tests/support/wav_file.hpp"

namespace {

namespace fs = std::filesystem;
using namespace talvorin;

constexpr std::uint32_t kRate = 48'000;
constexpr std::size_t kSeconds = 600;
constexpr std::size_t kRateSeconds = 120;

std::vector<float> tone(std::uint32_t rate, std::size_t seconds) {
  std::vector<float> out(rate * seconds);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / rate;
    out[i] = static_cast<float>(0.3 * std::sin(2 * std::numbers::pi * 440 * t) +
                                0.1 * std::sin(2 * std::numbers::pi * 3'100 * t + std::sin(t)));
  }
  return out;
}

const std::vector<float>& source() {
  static const std::vector<float> samples = tone(kRate, kSeconds);
  return samples;
}

// The per-rate tones, made once each.
const std::vector<float>& rate_source(std::uint32_t rate) {
  static std::map<std::uint32_t, std::vector<float>> made;
  auto [at, inserted] = made.try_emplace(rate);
  if (inserted) at->second = tone(rate, kRateSeconds);
  return at->second;
}

fs::path work_dir() {
  static const fs::path dir = [] {
    auto d = fs::temp_directory_path() / ("talvorin-encoder-bench-" + std::to_string(::getpid()));
    fs::create_directories(d);
    // The generated sources are hundreds of megabytes: they go when the run ends.
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(fs::temp_directory_path() / ("talvorin-encoder-bench-" + std::to_string(::getpid())), ignored);
    });
    return d;
  }();
  return dir;
}

fs::path write_wav(const std::string& name, std::uint32_t rate, const std::vector<float>& samples) {
  const auto p = work_dir() / name;
  std::vector<std::int16_t> pcm;
  pcm.reserve(samples.size());
  for (float v : samples) pcm.push_back(talvorin::test_support::pcm16(v));
  talvorin::test_support::write_wav16(p, rate, pcm);
  return p;
}

fs::path source_wav() {
  static const fs::path path = write_wav("source.wav", kRate, source());
  return path;
}

fs::path rate_wav(std::uint32_t rate) {
  static std::map<std::uint32_t, fs::path> made;
  auto [at, inserted] = made.try_emplace(rate);
  if (inserted) at->second = write_wav("source-" + std::to_string(rate) + ".wav", rate, rate_source(rate));
  return at->second;
}

// User and system seconds of this process and of every child it has reaped.
double cpu_seconds() {
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  double total = 0;
  for (int who : {RUSAGE_SELF, RUSAGE_CHILDREN}) {
    rusage usage{};
    ::getrusage(who, &usage);
    total += seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  return total;
}

void set_counters(benchmark::State& state, double cpu, std::size_t seconds = kSeconds) {
  state.counters["audio_seconds"] = static_cast<double>(seconds);
  state.counters["cpu_s"] = cpu / static_cast<double>(state.iterations());
  if (const double load = talvorin::bench::load_average(); load >= 0) state.counters["load_1m"] = load;
}

fs::path worker() {
  if (const char* bin = std::getenv("TALVORIN_SPEECH_BIN")) return bin;
  return fs::read_symlink("/proc/self/exe").parent_path() / "../../src/talvorin-speech";
}

void ParallelImportEncoder(benchmark::State& state) {
  const auto& samples = source();
  const auto program = fs::weakly_canonical(worker());
  const double cpu_before = cpu_seconds();
  for (auto _ : state) {
    auto control = ondevice::encoders::ImportControl::create(static_cast<std::size_t>(state.range(0)), false);
    auto encoder = ondevice::encoders::ParallelEncoder::create(ondevice::encoders::ParallelEncoder::Config{
        control, {}, false, [](bool) {}, [](bool) {}, kRate, [program]() -> Result<fs::path> { return program; }});
    if (!encoder) {
      state.SkipWithError(encoder.error().message().c_str());
      return;
    }
    std::uint64_t bytes = 0;
    const ondevice::encoders::AacSink sink = [&](std::span<const std::byte> b) -> Status {
      bytes += b.size();
      return {};
    };
    for (std::size_t at = 0; at < samples.size(); at += 480'000) {
      const std::size_t n = std::min<std::size_t>(480'000, samples.size() - at);
      if (!(*encoder)->push(std::span(samples).subspan(at, n), sink)) state.SkipWithError("push failed");
    }
    if (!(*encoder)->finish(sink)) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(bytes);
    encoder->reset();  // its children are reaped here, so their CPU time counts
  }
  set_counters(state, cpu_seconds() - cpu_before);
}
BENCHMARK(ParallelImportEncoder)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void FfmpegAacProcess(benchmark::State& state) {
  const auto input = source_wav();
  const auto output = work_dir() / "ffmpeg.aac";
  const std::string command =
      "ffmpeg -v error -y -i '" + input.string() + "' -c:a aac -b:a 64k -ar 48000 -ac 1 '" + output.string() + "'";
  const double cpu_before = cpu_seconds();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
  }
  set_counters(state, cpu_seconds() - cpu_before);
}
BENCHMARK(FfmpegAacProcess)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

constexpr std::initializer_list<std::int64_t> kInputRates = {8'000, 16'000, 22'050, 32'000, 44'100, 48'000, 96'000};

// One `--encode` worker, fed as the single-child import feeds it, at the input rate of the argument.
void OneEncodeWorker(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto& samples = rate_source(rate);
  const auto program = fs::weakly_canonical(worker());
  auto control = ondevice::encoders::ImportControl::create(1, false);
  const double cpu_before = cpu_seconds();
  for (auto _ : state) {
    auto encoder = ondevice::encoders::CaptureEncoder::configured(
        ondevice::encoders::CaptureEncoder::Config{{},
                                                   false,
                                                   control->observe_pressure([](bool) {}),
                                                   control->capture_flag(),
                                                   rate,
                                                   [program]() -> Result<fs::path> { return program; }});
    if (!encoder) {
      state.SkipWithError(encoder.error().message().c_str());
      return;
    }
    std::uint64_t bytes = 0;
    const ondevice::encoders::AacSink sink = [&](std::span<const std::byte> b) -> Status {
      bytes += b.size();
      return {};
    };
    if (!(*encoder)->push(samples, sink)) state.SkipWithError("push failed");
    if (!(*encoder)->finish(sink)) state.SkipWithError("finish failed");
    benchmark::DoNotOptimize(bytes);
    encoder->reset();
  }
  set_counters(state, cpu_seconds() - cpu_before, kRateSeconds);
}
BENCHMARK(OneEncodeWorker)->ArgsProduct({kInputRates})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// The baseline of the pair above: ffmpeg from a WAV at the same rate to 48 kHz AAC at 64 kb/s, with
// its default resampler, and again with the resampler settings the worker uses (the longest filter).
void ffmpeg_at_rate(benchmark::State& state, const std::string& resampler) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto input = rate_wav(rate);
  const auto output = work_dir() / ("ffmpeg-" + std::to_string(rate) + ".aac");
  const std::string command = "ffmpeg -v error -y -i '" + input.string() + "' " + resampler +
                              "-c:a aac -b:a 64k -ar 48000 -ac 1 '" + output.string() + "'";
  const double cpu_before = cpu_seconds();
  for (auto _ : state) {
    if (std::system(command.c_str()) != 0) state.SkipWithError("ffmpeg failed");
  }
  set_counters(state, cpu_seconds() - cpu_before, kRateSeconds);
}
void FfmpegAacAtRate(benchmark::State& state) { ffmpeg_at_rate(state, ""); }
void FfmpegAacAtRateSameResampler(benchmark::State& state) {
  ffmpeg_at_rate(state, "-af aresample=filter_size=64:phase_shift=12:linear_interp=1 ");
}
BENCHMARK(FfmpegAacAtRate)->ArgsProduct({kInputRates})->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(FfmpegAacAtRateSameResampler)
    ->ArgsProduct({kInputRates})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
