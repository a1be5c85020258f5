// The encoder role's throughput in seconds of audio per second of wall time, next to FFmpeg's own
// AAC encoder on the same WAV file with the same settings (48 kHz mono, 64 kbit/s), both as whole
// processes: start, encode, finish. Run by hand, never by the tests:
//   worker_modes_encode_bench --benchmark_counters_tabular=true
// TALVORIN_SPEECH_BIN names another worker (an earlier build, for a before-and-after run).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "tests/support/wav_file.hpp"

namespace {

constexpr double kSeconds = 120.0;
constexpr std::size_t kChunk = 65536;  // samples per encodeAudio request

using Bytes = std::vector<std::uint8_t>;

// Speech-like test audio: a few drifting harmonics under noise, in syllable-length bursts.
std::vector<std::int16_t> test_audio(std::uint32_t rate) {
  const auto count = static_cast<std::size_t>(rate * kSeconds);
  std::vector<std::int16_t> out(count);
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 0.02);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = static_cast<double>(i) / rate;
    const double pitch = 140.0 + 40.0 * std::sin(2 * M_PI * 0.7 * t);
    const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4.0 * t);
    double v = 0;
    for (int h = 1; h <= 6; ++h) v += std::sin(2 * M_PI * pitch * h * t) / h;
    v = 0.25 * envelope * v + noise(random);
    out[i] = static_cast<std::int16_t>(std::lround(std::clamp(v, -1.0, 1.0) * 32767.0));
  }
  return out;
}

std::filesystem::path wav_file(std::uint32_t rate, const std::vector<std::int16_t>& samples) {
  auto path = std::filesystem::temp_directory_path() / ("talvorin-encode-bench-" + std::to_string(rate) + ".wav");
  talvorin::test_support::write_wav16(path, rate, samples);
  return path;
}

Bytes frame(const nlohmann::json& header, const std::uint8_t* payload = nullptr, std::size_t size = 0) {
  const std::string text = header.dump();
  Bytes out(4 + text.size() + size);
  const auto n = static_cast<std::uint32_t>(text.size());
  std::memcpy(out.data(), &n, 4);
  std::memcpy(out.data() + 4, text.data(), text.size());
  if (size) std::memcpy(out.data() + 4 + text.size(), payload, size);
  return out;
}

// The whole session the desktop's import encoder would send for this audio.
Bytes encode_session(std::uint32_t rate, const std::vector<std::int16_t>& samples) {
  Bytes out = frame({{"id", "b"}, {"protocolVersion", 30}, {"type", "encodeBegin"}, {"sampleRate", rate}});
  for (std::size_t at = 0, n = 0; at < samples.size(); at += kChunk, ++n) {
    const std::size_t count = std::min(kChunk, samples.size() - at);
    std::string id = std::to_string(n);  // (a literal + string trips GCC 12's -Wrestrict at -O2)
    id.insert(id.begin(), 'a');
    auto chunk = frame({{"id", id},
                        {"protocolVersion", 30},
                        {"type", "encodeAudio"},
                        {"samples", count},
                        {"payloadBytes", count * 2},
                        {"sampleFormat", "pcm16"},
                        {"utility", false}},
                       reinterpret_cast<const std::uint8_t*>(samples.data() + at), count * 2);
    out.insert(out.end(), chunk.begin(), chunk.end());
  }
  auto end = frame({{"id", "e"}, {"protocolVersion", 30}, {"type", "encodeEnd"}});
  out.insert(out.end(), end.begin(), end.end());
  return out;
}

// CPU seconds (user and system) of a finished child; aborts unless it exited with 0.
double reap(pid_t pid) {
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) std::abort();
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// Runs the encoder role on `input`; returns its CPU seconds.
double run_worker(const Bytes& input) {
  const char* other = std::getenv("TALVORIN_SPEECH_BIN");
  const char* program = other != nullptr ? other : TALVORIN_SPEECH_WORKER;
  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) std::abort();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 2);
    ::execl(program, program, "--encode", nullptr);
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(out[1]);
  std::thread feeder([&] {
    for (std::size_t at = 0; at < input.size();) {
      const long n = ::write(in[1], input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    ::close(in[1]);
  });
  std::uint8_t buffer[1 << 16];
  while (::read(out[0], buffer, sizeof buffer) > 0) {
  }
  ::close(out[0]);
  feeder.join();
  return reap(pid);
}

// Runs FFmpeg's AAC encoder on the WAV file; returns its CPU seconds.
double run_ffmpeg(const std::filesystem::path& wav) {
  const auto out = std::filesystem::temp_directory_path() / "talvorin-encode-bench-ffmpeg.aac";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("ffmpeg", "ffmpeg", "-v", "error", "-y", "-i", wav.c_str(), "-c:a", "aac", "-b:a", "64k", "-ar", "48000",
             "-ac", "1", "-f", "adts", out.c_str(), nullptr);
    ::_exit(127);
  }
  return reap(pid);
}

// Audio seconds per wall-clock second, and per CPU second of the encoding process (steadier on a
// busy machine).
void set_counters(benchmark::State& state, double cpu_seconds) {
  state.counters["audio_s_per_s"] = benchmark::Counter(kSeconds, benchmark::Counter::kIsIterationInvariantRate);
  state.counters["audio_s_per_cpu_s"] = kSeconds * static_cast<double>(state.iterations()) / cpu_seconds;
}

void BM_WorkerEncodeRole(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const Bytes input = encode_session(rate, test_audio(rate));
  double cpu = 0;
  for (auto _ : state) cpu += run_worker(input);
  set_counters(state, cpu);
}

void BM_FfmpegAac(benchmark::State& state) {
  const auto rate = static_cast<std::uint32_t>(state.range(0));
  const auto wav = wav_file(rate, test_audio(rate));
  double cpu = 0;
  for (auto _ : state) cpu += run_ffmpeg(wav);
  set_counters(state, cpu);
}

BENCHMARK(BM_WorkerEncodeRole)
    ->Arg(48000)
    ->Arg(44100)
    ->Arg(16000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MinTime(5);
BENCHMARK(BM_FfmpegAac)->Arg(48000)->Arg(44100)->Arg(16000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(5);

}  // namespace

BENCHMARK_MAIN();
