// Diarization side by side, on a full-size random-weight speaker model and the Silero detector
// converted from its pinned weights, over an espeak-ng dialogue of two voices repeated to length:
// the bare speaker network on exactly the windows the diarizer embeds, batched as the diarizer
// batches them (the baseline), the same windows one graph each, the detector alone, and the whole
// diarizer (detector, windows, clustering, per-frame activity). Counters give seconds of audio per
// second of wall time and per CPU second of the whole process; read the ratios, not the times. The
// bare network also gives its float products' rate per CPU second as a share of one core's fp32
// peak, measured in the same run (bench/support/machine_peaks.hpp).
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <cstring>
#include <map>
#include <memory>
#include <optional>

#include "bench/support/decoded_audio.hpp"
#include "bench/support/machine_peaks.hpp"
#include "frames/allowed_processors.hpp"
#include "sidecars/speech/tests/campplus_test_model.hpp"
#include "sidecars/speech/tests/silero_vad_conversion.hpp"
#include "speaker/silero_voice_activity.hpp"
#include "speaker/speaker_activity.hpp"
#include "speaker/speaker_diarizer.hpp"
#include "speaker/speaker_model.hpp"

namespace {

namespace fs = std::filesystem;
using namespace speech::speaker;
using namespace speech::speaker::diarization;

// The worker's setting: a lone window on at most 4 threads, batches on a lane per core this process
// may run on.
struct Cores {
  int threads = 1, lanes = 1;
};
Cores worker_cores() {
  const int cores = speech::frames::allowed_processors();
  return {std::min(cores, 4), cores};
}

std::vector<float> spoken(const fs::path& folder, const std::string& voice, const std::string& text) {
  const fs::path wav = folder / "line.wav";
  const std::string speak = "espeak-ng -v '" + voice + "' -w '" + wav.string() + "' '" + text + "' 2>/dev/null";
  if (std::system(speak.c_str()) != 0) return {};
  return talvorin::bench::decoded_16k_mono(wav);
}

struct Fixture {
  Fixture() {
    folder = fs::temp_directory_path() / ("talvorin-diarization-bench-" + std::to_string(::getpid()));
    fs::create_directories(folder);
    speech::testing::write_campplus_model(folder / "campplus.gguf");
    const char* onnx = std::getenv("TALVORIN_SILERO_ONNX");
    if (!onnx) onnx = TALVORIN_SILERO_ONNX_DEFAULT;
    if (!fs::exists(onnx)) {
      error = "the pinned Silero weights are missing: run scripts/bootstrap";
      return;
    }
    speech::testing::convert_silero_onnx(onnx, folder / std::string(kVoiceActivityFile));
    const std::pair<const char*, const char*> lines[] = {
        {"en-us", "How have you been sleeping since we last met?"},
        {"en-us+f3", "Not very well. I keep waking up at four and my mind starts racing."},
        {"en-us", "What goes through your mind when that happens?"},
        {"en-us+f3", "Mostly work, the deadlines and everything I did not finish."},
    };
    for (const auto& [voice, text] : lines) {
      const auto line = spoken(folder, voice, text);
      if (line.empty()) {
        error = "espeak-ng or ffmpeg is not installed";
        return;
      }
      dialogue.insert(dialogue.end(), line.begin(), line.end());
      dialogue.insert(dialogue.end(), 8'000, 0.0F);
    }
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(folder, ec);
  }
  std::vector<float> audio(std::size_t seconds) const {
    std::vector<float> out;
    while (out.size() < seconds * 16'000) out.insert(out.end(), dialogue.begin(), dialogue.end());
    out.resize(seconds * 16'000);
    return out;
  }
  fs::path folder;
  std::vector<float> dialogue;
  std::string error;
};

Fixture& fixture() {
  static Fixture instance;
  return instance;
}

const DiarizerPreset& preset() { return *find_diarizer_preset("vad-campp-ahc-v1"); }

// Arguments: seconds of audio, then threads and lanes (0: the worker's setting).
Cores cores_of(const benchmark::State& state) {
  return state.range(1) > 0 ? Cores{int(state.range(1)), int(state.range(1))} : worker_cores();
}

// The counters every case reports: seconds of audio per second of wall time, and per second of
// the process's CPU time (all threads, the spinning ones included); where windows are embedded,
// also the seconds of window audio the network hears per CPU second (the windows overlap).
struct Rates {
  explicit Rates(std::size_t samples) : seconds(double(samples) / 16'000.0), cpu(std::clock()) {}
  void report(benchmark::State& state, double window_seconds = 0.0) const {
    const double used = double(std::clock() - cpu) / CLOCKS_PER_SEC, runs = double(state.iterations());
    state.counters["audio_s_per_s"] = benchmark::Counter(seconds * runs, benchmark::Counter::kIsRate);
    if (used <= 0) return;
    state.counters["audio_s_per_cpu_s"] = seconds * runs / used;
    if (window_seconds > 0) state.counters["window_s_per_cpu_s"] = window_seconds * runs / used;
  }
  double seconds;
  std::clock_t cpu;
};

double window_seconds(const std::vector<SampleRange>& windows) {
  double total = 0;
  for (const auto& w : windows) total += double(w.length) / 16'000.0;
  return total;
}

// The windows the diarizer embeds, chosen outside the timing.
std::vector<SampleRange> speech_windows(const Fixture& f, std::span<const float> audio) {
  auto detector = load_silero_voice_activity(f.folder / std::string(kVoiceActivityFile));
  if (!detector) return {};
  const auto speech =
      speech_per_frame(*(*detector)->detect(audio, {}), activity_frame_count(std::int64_t(audio.size())));
  std::vector<SampleRange> windows;
  for (const auto& w : embedding_windows(std::int64_t(audio.size()), {24'000, 12'000, 8'000}))
    if (speech_share(speech, w) >= preset().min_speech_share) windows.push_back(w);
  return windows;
}

// The float products of the network's graphs over these windows, each counted at its own length;
// none when a graph cannot be counted.
std::optional<double> window_operations(const fs::path& file, const std::vector<SampleRange>& windows) {
  auto model = speech::speaker::SpeakerModel::load(file, 1, 1);
  if (!model) return std::nullopt;
  std::map<std::int64_t, double> per_length;
  double total = 0;
  for (const auto& w : windows) {
    auto [at, fresh] = per_length.try_emplace(w.length, 0.0);
    if (fresh) {
      const auto counted = (*model)->operations(std::size_t(w.length));
      if (!counted) return std::nullopt;
      at->second = counted->fp32;
    }
    total += at->second;
  }
  return total;
}

// The baseline: the bare speaker network on the diarizer's windows, handed over in the groups
// the diarizer hands them.
void BM_BareWindows(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const auto audio = f.audio(std::size_t(state.range(0)));
  auto embedder = load_speaker_embedder(f.folder / "campplus.gguf", cores_of(state).threads, cores_of(state).lanes);
  if (!embedder) return state.SkipWithError("the model does not load");
  const auto windows = speech_windows(f, audio);
  std::vector<std::span<const float>> spans;
  for (const auto& w : windows) spans.push_back(std::span(audio).subspan(std::size_t(w.start), std::size_t(w.length)));
  const std::size_t group = (*embedder)->batch_size();
  const Rates rates(audio.size());
  for (auto _ : state)
    for (std::size_t first = 0; first < spans.size(); first += group)
      benchmark::DoNotOptimize(
          (*embedder)->embed_batch(std::span(spans).subspan(first, std::min(group, spans.size() - first)), {}));
  const double used = double(std::clock() - rates.cpu) / CLOCKS_PER_SEC;
  state.counters["windows"] = double(windows.size());
  rates.report(state, window_seconds(windows));
  const auto operations = window_operations(f.folder / "campplus.gguf", windows);
  if (!operations) return state.SkipWithError("the network's graphs cannot be counted");
  const double peak = talvorin::bench::measure_machine_peaks(1).fp32_gflops;
  if (used > 0 && peak > 0) {
    const double rate = *operations * double(state.iterations()) / used / 1e9;
    state.counters["fp32_gflop_per_cpu_s"] = rate;
    state.counters["of_fp32_core_peak"] = rate / peak;
  }
}

// The same windows one graph each: what batching saves.
void BM_BareWindowsSingly(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const auto audio = f.audio(std::size_t(state.range(0)));
  auto model =
      speech::speaker::SpeakerModel::load(f.folder / "campplus.gguf", cores_of(state).threads, cores_of(state).lanes);
  if (!model) return state.SkipWithError("the model does not load");
  const auto windows = speech_windows(f, audio);
  const Rates rates(audio.size());
  for (auto _ : state)
    for (const auto& w : windows)
      benchmark::DoNotOptimize((*model)->embed(std::span(audio).subspan(std::size_t(w.start), std::size_t(w.length))));
  state.counters["windows"] = double(windows.size());
  rates.report(state, window_seconds(windows));
}

void BM_Diarizer(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const auto audio = f.audio(std::size_t(state.range(0)));
  auto diarizer = load_diarizer({f.folder.string(), "campplus.gguf", "vad-campp-ahc-v1"},
                                *load_silero_voice_activity(f.folder / std::string(kVoiceActivityFile)),
                                cores_of(state).threads, cores_of(state).lanes);
  if (!diarizer) return state.SkipWithError(diarizer.error().description().c_str());
  const Rates rates(audio.size());
  for (auto _ : state) benchmark::DoNotOptimize((*diarizer)->activity(audio, {}, {}));
  rates.report(state);
}

void BM_VoiceActivity(benchmark::State& state) {
  auto& f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  const auto audio = f.audio(std::size_t(state.range(0)));
  auto detector = load_silero_voice_activity(f.folder / std::string(kVoiceActivityFile));
  if (!detector) return state.SkipWithError("the detector does not load");
  const Rates rates(audio.size());
  for (auto _ : state) benchmark::DoNotOptimize((*detector)->detect(audio, {}));
  rates.report(state);
}

BENCHMARK(BM_VoiceActivity)->Arg(60)->Unit(benchmark::kMillisecond)->UseRealTime();
// A minute, and the hour-long session of two speakers, with the worker's setting and with 4
// threads; the baseline and the diarizer one after the other at each size, so both meet the same
// load.
void cases(benchmark::internal::Benchmark* b) { b->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1); }
BENCHMARK(BM_BareWindows)->Args({60, 0})->Apply(cases);
BENCHMARK(BM_Diarizer)->Args({60, 0})->Apply(cases);
BENCHMARK(BM_BareWindows)->Args({3600, 0})->Apply(cases);
BENCHMARK(BM_Diarizer)->Args({3600, 0})->Apply(cases);
BENCHMARK(BM_BareWindows)->Args({3600, 4})->Apply(cases);
BENCHMARK(BM_Diarizer)->Args({3600, 4})->Apply(cases);
BENCHMARK(BM_BareWindowsSingly)->Args({60, 0})->Apply(cases);

}  // namespace

BENCHMARK_MAIN();
